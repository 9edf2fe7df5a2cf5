chamber lib.inner
fn outer_twice(x) { return 2 * x }
