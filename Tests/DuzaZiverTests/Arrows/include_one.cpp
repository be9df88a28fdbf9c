// Includes the one header the build names: the arrows test compiles it in
// an area's place, once along an allowed arrow and once against one.
#include HEADER
