fn scale(x, factor) {
  return x * facter
}
