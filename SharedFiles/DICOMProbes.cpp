// File identification and probes.
#include "DICOM.h"

int DICOM::CheckViewPointAVI() { return 0; }
