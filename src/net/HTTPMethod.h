#pragma once

// The request methods the relay speaks, shared by the client that sends requests and the server that reads
// them, so it lives with the lowest of the two.

enum class HTTPMethod { None, GET, POST, PUT, DELETE, CONNECT };

// The method's name on the request line ("" for None).
const char* HTTPMethodText(HTTPMethod method) noexcept;
