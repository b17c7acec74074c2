// A request whose success body is handed on as it arrives instead of being
// held in memory: for bodies too large to keep (byte ranges of big objects).
#pragma once

#include <functional>
#include <string_view>

#include "platform/http.h"

namespace tsg::utils {

// Receives the body of a 2xx answer piece by piece, with the answer's status.
// Returning false aborts the transfer (perform_to_sink then throws HttpError).
// It must not throw.
using BodySink = std::function<bool(int status, std::string_view data)>;

// As perform, but the body of a 2xx answer goes to `sink` (when set) and
// `HttpResponse::body` stays empty; any other answer keeps its body in memory.
// With `request.download_file_path` set, the file takes the body and `sink` is
// not used.
HttpResponse perform_to_sink(const HttpRequest& request, const BodySink& sink);

}  // namespace tsg::utils
