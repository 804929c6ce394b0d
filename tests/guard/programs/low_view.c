/* Prints what this program was started with and what lies below 0x10000 in
   its own address space, one item a line:
     argc N
     arg STRING        argv[1] .. argv[argc-1], bytes outside 0x21..0x7e and
                       '\\' escaped as \xNN
     map START END PERMS   every /proc/self/maps entry starting below 0x10000
     capeff HEX        the CapEff line of /proc/self/status
     uid N             the real uid */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void put_escaped(const char* s) {
  for (; *s != '\0'; ++s) {
    const unsigned char c = (unsigned char)*s;
    if (c > 0x20 && c < 0x7f && c != '\\') {
      putchar(c);
    } else {
      printf("\\x%02x", c);
    }
  }
}

int main(int argc, char** argv) {
  printf("argc %d\n", argc);
  for (int i = 1; i < argc; ++i) {
    fputs("arg ", stdout);
    put_escaped(argv[i]);
    putchar('\n');
  }

  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 3;
  char line[512];
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[8] = "";
    if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) return 4;
    if (start < 0x10000) printf("map %lx %lx %s\n", start, end, perms);
  }
  fclose(maps);

  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return 5;
  while (fgets(line, sizeof line, status) != NULL) {
    unsigned long long caps = 0;
    if (sscanf(line, "CapEff: %llx", &caps) == 1) printf("capeff %llx\n", caps);
  }
  fclose(status);
  printf("uid %u\n", (unsigned)getuid());
  return 0;
}
