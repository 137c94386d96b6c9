#pragma once
// Access control as a whole: password hashing, signed access tokens, and the
// request-token and host-guard rules (each in a module of its own).
#include "server/passwords.hpp"
#include "server/request_guard.hpp"
#include "server/tokens.hpp"
