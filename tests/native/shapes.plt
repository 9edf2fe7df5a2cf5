// A chamber module whose functions the program calls by their plain names.
fn area(w, h) { return w * h }
fn label(name, value) { return name + " = " + str(value) }
