// Choice between the AES-NI implementation and the lookup-table implementation.
// The hardware one is used when the processor has AES instructions, unless the environment
// variable VELDRA_AES_TABLES is "1" at the first AES call or the table path is forced here.
// Both give identical results and use the same key records.
#pragma once

// True forces the table path; false returns to the automatic choice (hardware when present).
void RijndaelForceTablePath(bool force);
// The processor has AES-NI (and the build contains the hardware path).
bool RijndaelHardwareAvailable();
// The hardware path is the one in use now.
bool RijndaelHardwarePathActive();

// The AES-NI path's ECB loop takes two blocks per 256-bit register (VAES) where the processor
// has VAES and AVX2, else one block per 128-bit register.
// The processor has VAES and AVX2 with the operating system saving their registers.
bool RijndaelCpuHasWideAes();
// True makes the hardware path use the 128-bit loop; false returns to the automatic choice.
void RijndaelForceNarrowAesni(bool force);
// The 256-bit loop is the one in use now.
bool RijndaelWideAesniActive();
