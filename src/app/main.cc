// The program's entry: all the work is in startup.cc.
#include "app/job_table.h"
#include "app/startup.h"

int main(int argc, char** argv) { return ondrix::entry(argc, argv, ondrix::job_table()); }
