// The one way to include Boost.Asio in this project.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>, which g++ 12 in
// C++20 mode rejects; including it first here keeps every translation unit building.
#pragma once

#include <utility>

#include <boost/asio.hpp>
