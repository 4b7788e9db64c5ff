// Program entry of `corvane`: refuses the run time's helper processes, checks the long-path
// setting where the platform has one, and runs the command-line driver.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/driver.hpp"
#include "cli/environment.hpp"
#include "irs/base/exceptions.hpp"

namespace {

// Windows only: with long paths off, an installation folder longer than 50 characters is
// refused. There is no such setting on this platform, so nothing is checked here.
bool long_paths_refused(const std::string& installation_folder) {
    if (!corvane::is_windows_platform()) return false;
    (void)installation_folder;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args)
        if (a.find("multiprocessing.resource_tracker") != std::string::npos) return 0;
    if (long_paths_refused(args.empty() ? std::string() : args[0])) {
        std::printf("Error, long paths are not enabled on your machine.\n");
        std::printf("Please set HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\FileSystem LongPathsEnabled key to 1\n");
        std::printf("or install the product in a directory with 50 characters maximum path length\n");
        return 1;
    }
    int code = -1;
    try {
        code = corvane::zutorek_main(args);
    } catch (const corvane::SystemExit& e) {
        code = e.code();
    } catch (const corvane::Exception& e) {
        std::cerr << "Error (" << e.kind() << "): " << e.str() << std::endl;
        code = -1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        code = -1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    return code;
}
