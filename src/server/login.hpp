#pragma once
// The login decision (status, body, access-log row): server/login_outcome.hpp.
#include "server/login_outcome.hpp"
