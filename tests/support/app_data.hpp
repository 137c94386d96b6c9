#pragma once
// On Linux each test's data folder is its own, through XDG_DATA_HOME. Windows
// takes the folder from the shell, one per user, so there every test shares
// it: the first use of a data home in a test process empties the catalogue
// kept there, as a fresh folder would start. (The Windows tests that use it
// therefore hold one ctest resource lock.)
#include <filesystem>

namespace harbolite::testing {

void begin_data_home(const std::filesystem::path& data_home);

}  // namespace harbolite::testing
