// The one way into Boost.Asio and Beast. Boost 1.74's Asio uses std::exchange
// without including <utility>, which GCC 12 in C++20 no longer pulls in on the
// way; including it here first keeps every user of Asio building. Asio and
// Beast are heavy to compile: keep them to as few source files as possible.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
