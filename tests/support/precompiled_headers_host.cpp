// The program that carries the precompiled headers every test program reuses (tests/CMakeLists.txt);
// it does nothing itself.
int main() { return 0; }
