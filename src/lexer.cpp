/*
 * Turns a TokenKind into its name, using the value as table index.
 */
#include "lexer.h"
const char* token_kind_name(TokenKind kind) {
  static const char* const kNames[] = {
#define ORX_TOKEN_NAME(name) #name,
      ORX_TOKEN_KINDS(ORX_TOKEN_NAME)
#undef ORX_TOKEN_NAME
  };
  return kNames[static_cast<int>(kind)];
}
