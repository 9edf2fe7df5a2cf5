system Lenient {
  permit rasp.waive("CommandInjection")
}
fn ok() { return 1 }
