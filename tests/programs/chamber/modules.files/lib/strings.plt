fn shout(s) { return s.upper() + "!" }
