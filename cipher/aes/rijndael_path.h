// Choice between the AES-NI implementation and the lookup-table implementation.
// The hardware one is used when the processor has AES instructions, unless the environment
// variable VELDRA_AES_TABLES is "1" at the first AES call or the table path is forced here.
// Both give identical results and use the same key records.
#pragma once

// True forces the table path; false returns to the automatic choice (hardware when present).
void rijndael_forceTablePath(bool force);
// The processor has AES-NI (and the build contains the hardware path).
bool rijndael_hardwareAvailable();
// The hardware path is the one in use now.
bool rijndael_hardwarePathActive();
