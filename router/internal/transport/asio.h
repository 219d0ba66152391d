// The one way into Boost.Asio and Beast for the router program.
// Boost 1.74's Asio uses std::exchange without including <utility>, which
// GCC 12 in C++20 no longer brings in on its own.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <utility>
