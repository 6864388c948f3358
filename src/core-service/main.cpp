/*
 * Entry point that passes the command-line arguments to runCoreService and returns its result as
 * the exit status.
 */
#include "core-service/servicemain.h"

int main(int argc, char **argv)
{
    return norvane::coreservice::runCoreService(argc, argv);
}
