// main.cpp - qeb: a stand-alone NewtonScript virtual machine.
#include "driver/driver.h"

int main(int argc, char** argv) { return QebMain(argc, argv); }
