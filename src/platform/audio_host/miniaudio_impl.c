/* miniaudio's implementation, compiled once with the options of the audio host
   (see the library's compile definitions). */
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
