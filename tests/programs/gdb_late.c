/* The library gdb_target loads late.  It needs nothing from libc, so that
   a static program can load it too. */
int late_answer(int value) {
  int answer = value + 1;
  return answer;
}
