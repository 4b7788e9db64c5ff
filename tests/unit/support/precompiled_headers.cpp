// The unit that builds the test programs' precompiled header (cmake/tests.cmake); it has no code.
