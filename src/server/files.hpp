#pragma once
// The registry of shared files and texts and the access log: server/registry.hpp.
#include "server/registry.hpp"
