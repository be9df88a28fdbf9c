/*
 * Starts the application through DuzaZiver::launch, passing the arguments and the snapshot
 * harness.
 */
#include "Shell/Launch.h"
#include "Snapshot/Snapshot.h"

int main(int argc, char *argv[])
{
    return DuzaZiver::launch(argc, argv, {}, DuzaZiver::Snapshot::harness());
}
