/*
 * Runs the tests under one QApplication, offscreen unless QT_QPA_PLATFORM is already set.
 */
#include <cstdlib>

#include <QApplication>

#include "test_support.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  return kelvadrin::testing::run_all_tests(argc, argv);
}
