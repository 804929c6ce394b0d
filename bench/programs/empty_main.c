// A libc program that does nothing: built as a glibc static-pie and as an
// ordinary dynamically linked executable.
int main(void) { return 0; }
