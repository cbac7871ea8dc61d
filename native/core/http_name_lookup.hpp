// Where a post connects: a numeric address as it is, a host name looked up on a helper thread of
// its own, so that neither the post's time limits nor its abort check wait for the resolver.
#pragma once

#include "core/http_client.hpp"
#include "core/http_pacer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kmp::core::http {

using Addresses = std::vector<ResolvedAddress>;

// The addresses of `host` for `port`, within the pacer's connect limit. `pending` is the client's
// lookup that an earlier post gave up waiting for: taken up again when it is the same name, so
// that a stalled resolver is never asked twice at once; `chosen` the client's resolver (the
// system's when empty).
Step resolve(const std::string &host, const std::string &port, Pacer &pacer,
             std::shared_ptr<NameLookup> &pending, const Resolver &chosen, Addresses &addresses,
             std::string &error);

}  // namespace kmp::core::http
