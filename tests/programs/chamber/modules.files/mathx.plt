fn square(x) { return x * x }
fn cube(x) { return x * square(x) }
