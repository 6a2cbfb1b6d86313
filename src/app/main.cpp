/*
 * Hands the arguments to runQuorvane and returns its status.
 */
#include "app/QuorvaneApp.h"

int main(int argc, char** argv) { return quorvane::runQuorvane(argc, argv); }
