// A chamber module: capsule-free helpers the program calls by both names.
fn area(w, h) { return w * h }
fn label(name, value) { return name + " = " + str(value) }
