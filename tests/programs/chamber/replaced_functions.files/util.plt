fn double(x) { return x * 2 }
fn quadruple(x) { return double(double(x)) }
fn doubled_all(xs) { return xs.map(double) }
