// The connection of an HTTP client: a non-blocking TCP socket connected within the post's connect
// limit, published in the client's slot while it exists so that a forked child finds it to close.
#pragma once

#include "core/http_name_lookup.hpp"
#include "core/http_pacer.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace kmp::core::http {

// Looks `host` up (see resolve) and connects to the first of its addresses that accepts; a
// time-out or an abort ends the search. `peer` ("host:port") is what errors name. Done: the
// connected socket is in `slot`, owned by the caller.
Step open_connection(const std::string &host, const std::string &port, const std::string &peer,
                     Pacer &pacer, std::shared_ptr<NameLookup> &lookup, const Resolver &resolver,
                     std::atomic<int> &slot, std::string &error);

// A kept-alive connection is usable only while the server has nothing to say on it: readable
// means it was closed, reset, or carries bytes no request asked for.
bool looks_alive(int fd);

}  // namespace kmp::core::http
