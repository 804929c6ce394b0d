/* Given --r_debug=0xHHHHHHHHHHHHHHHH as argv[1], reads the 40 bytes at that
   address, writes a pattern over them and reads them back:
     before HEX        the 40 bytes as found
     after HEX         the 40 bytes after the write
     mapping LINE      the /proc/self/maps entry that holds the address */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRecordSize = 40 };

static void put_bytes(const char* name, const volatile unsigned char* p) {
  printf("%s ", name);
  for (int i = 0; i < kRecordSize; ++i) printf("%02x", p[i]);
  putchar('\n');
}

int main(int argc, char** argv) {
  static const char prefix[] = "--r_debug=0x";
  if (argc < 2 || strncmp(argv[1], prefix, sizeof prefix - 1) != 0) return 3;
  char* end = NULL;
  const uintptr_t address = (uintptr_t)strtoull(argv[1] + sizeof prefix - 1, &end, 16);
  if (*end != '\0') return 4;

  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 5;
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long lo = 0;
    unsigned long hi = 0;
    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo <= address && address + kRecordSize <= hi) {
      printf("mapping %s", line);
      found = 1;
    }
  }
  fclose(maps);
  if (!found) return 6;

  volatile unsigned char* record = (volatile unsigned char*)address;
  put_bytes("before", record);
  for (int i = 0; i < kRecordSize; ++i) record[i] = (unsigned char)(0xa0 + i);
  put_bytes("after", record);
  return 0;
}
