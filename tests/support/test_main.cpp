/*
 * Hands over to the shared test runner without creating a QApplication.
 */
#include "test_support.h"

int main(int argc, char** argv) { return kelvadrin::testing::run_all_tests(argc, argv); }
