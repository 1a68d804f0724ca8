// What the server and the App say about a status: its reason phrase, and
// whether an answer with it carries a body.
#pragma once

namespace kalvon_core::web {

// Only 2xx through 5xx (and beyond) may carry a body, minus 204 and 304. So 101 gives false, 206
// true and 304 false.
inline bool status_allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Returns a string literal, so the pointer stays valid for the whole program and the caller never
// frees it. The phrase is picked by an exact match on the code.
inline const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // Any code not listed above, such as 418 or 502, falls back to this generic phrase rather than
    // an empty or null string.
    default: return "Status";
  }
}

}  // namespace kalvon_core::web
