// Debugger output of the co-installer.
#include "ferrimond.h"
#include "tf_text.h"

void KdOut(PCSTR format, ...)
{
    CHAR text[TF_KDOUT_BUFFER_BYTES];
    TF_VA_LIST args;
    TF_VA_START(args, format);
    INT chars = TF_FormatV(text, sizeof(text), format, args);
    TF_VA_END(args);
    // TF_FormatV has already terminated the text, so every result from 0 up can be printed as it
    // stands.
    OutputDebugStringA(chars < 0 ? TF_KDOUT_WARNING : text);
}
