// Shared by the unit tests: nothing yet beyond the link of gtest_main.
