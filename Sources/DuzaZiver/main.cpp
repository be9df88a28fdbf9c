#include "Shell/Launch.h"

int main(int argc, char *argv[])
{
    return DuzaZiver::launch(argc, argv);
}
