// The one include of Boost.Asio and Boost.Beast for the shell layer. Boost 1.74
// under GCC 12 in C++20 uses std::exchange without including <utility>, so it
// comes first here. Only the loopback server's translation unit includes this.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
