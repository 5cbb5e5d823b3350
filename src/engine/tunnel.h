#pragma once
#include <string>

namespace quillory {

// The public host name the running tunnel serves (such as "abc.trycloudflare.com"), "" while
// no tunnel runs. The tunnel itself is not built yet, so this is "" for now; the HTTP frame
// already asks it which proxied requests to serve.
std::string tunnel_host();

}  // namespace quillory
