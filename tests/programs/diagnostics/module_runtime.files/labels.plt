fn label(n) {
  return "item " + n
}

fn describe(n) {
  return label(n)
}
