// The program's entry: all the work is in service_main.
#include "service/startup.h"

int main(int argc, char** argv) { return ondrix::entry(argc, argv); }
