// The instruction set: one list of the 58 instructions, from which the
// OpCode enum, the names, the operand kinds (for relocation, the blob and the
// disassembler) and the blob tags are generated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Chunk;

// The value a bare `jettison` throws. Left uncaught it ends its actor
// without an error line.
inline constexpr std::string_view kJettisonMessage = "Program jettisoned.";

// What an operand means. Const operands are constant indexes and Addr
// operands code addresses (both relocated when chunks are merged); the others
// are plain numbers. Byte is the system-call kind, held in Instr::kind.
enum class OperandKind : uint8_t { None, Const, Addr, Slot, Count, Op, Byte };

// X(Name, blob tag, operand a, b, c, d)   stack effect: taken -> left (top at right)
#define ORX_OPCODES(X)                                                                            \
  X(Constant, 64, Const, None, None, None)         /* -> constants[a] */                          \
  X(GetLocal, 65, Slot, None, None, None)          /* -> local[a] (with its mark) */              \
  X(SetLocal, 66, Slot, None, None, None)          /* v -> ; local[a] = v (locals grow) */        \
  X(Pop, 0, None, None, None, None)                /* v -> */                                     \
  X(Add, 1, None, None, None, None)                /* a b -> a+b */                               \
  X(Subtract, 2, None, None, None, None)           /* a b -> a-b */                               \
  X(Multiply, 3, None, None, None, None)           /* a b -> a*b */                               \
  X(Divide, 4, None, None, None, None)             /* a b -> a/b */                               \
  X(Modulo, 21, None, None, None, None)            /* a b -> a mod b */                           \
  X(Negate, 24, None, None, None, None)            /* a -> -a */                                  \
  X(Not, 25, None, None, None, None)               /* a -> Boolean(!truthy a) */                  \
  X(Len, 26, None, None, None, None)               /* x -> len(x) */                              \
  X(ToStr, 27, None, None, None, None)             /* x -> str(x) */                              \
  X(ListPush, 28, None, None, None, None)          /* list v -> list */                           \
  X(ListPop, 29, None, None, None, None)           /* list -> last element */                     \
  X(Range, 78, Count, None, None, None)            /* a args (1-3) -> new list */                 \
  X(MakeDict, 79, Count, None, None, None)         /* k1 v1 .. ka va -> new dict */               \
  X(SetIndex, 31, None, None, None, None)          /* container index v -> v */                   \
  X(MathOp, 81, Op, None, None, None)              /* args of math kind a -> result */            \
  X(GfxOp, 82, Op, None, None, None)               /* args of gfx op a -> result */               \
  X(AudioOp, 83, Op, None, None, None)             /* args of audio op a -> result */             \
  X(LaunchOp, 84, Op, None, None, None)            /* args of LaunchControl op a -> result */     \
  X(Equal, 5, None, None, None, None)              /* a b -> Boolean(a = b) */                    \
  X(NotEqual, 6, None, None, None, None)           /* a b -> Boolean(a != b) */                   \
  X(Greater, 7, None, None, None, None)            /* a b -> Boolean(a > b) */                    \
  X(Less, 8, None, None, None, None)               /* a b -> Boolean(a < b) */                    \
  X(LessEqual, 9, None, None, None, None)          /* a b -> Boolean(a <= b) */                   \
  X(GreaterEqual, 10, None, None, None, None)      /* a b -> Boolean(a >= b) */                   \
  X(Jump, 67, Addr, None, None, None)              /* -> ; continue at a */                       \
  X(JumpIfFalse, 68, Addr, None, None, None)       /* v -> ; continue at a when v is falsy */     \
  X(Call, 69, Count, None, None, None)             /* a args, callee -> result */                 \
  X(Return, 11, None, None, None, None)            /* v -> ; v is the call's result */            \
  X(MakeList, 12, None, None, None, None)          /* elements, count -> new list */              \
  X(GetIndex, 13, None, None, None, None)          /* container index -> element */               \
  X(Syscall, 80, Byte, None, None, None)           /* args of system call kind -> result */       \
  X(GetProperty, 70, Const, None, None, None)      /* object -> field constants[a] */             \
  X(SetProperty, 71, Const, None, None, None)      /* object v -> object */                       \
  X(MakeClosure, 90, Addr, Count, Count, None)     /* c captures -> closure{entry a, b params} */ \
  X(GetUpvalue, 72, Count, None, None, None)       /* -> capture a */                             \
  X(SetUpvalue, 73, Count, None, None, None)       /* v -> ; capture a = v */                     \
  X(NewCapsule, 74, Const, None, None, None)       /* one value per field -> new capsule */       \
  X(GetSelf, 14, None, None, None, None)           /* -> local[0] */                              \
  X(CallMethod, 91, Const, Count, None, None)      /* receiver, b args -> result */               \
  X(CallSuper, 92, Const, Count, None, None)       /* self, b args -> result */                   \
  X(MakeRef, 15, None, None, None, None)           /* v -> new reference */                       \
  X(DefineCapsule, 93, Const, Const, Const, Const) /* -> ; class name, parent, fields, methods */ \
  X(BeginExplore, 94, Addr, None, None, None)      /* -> ; handler resumes at a */                \
  X(EndExplore, 16, None, None, None, None)        /* -> ; drops the innermost handler */         \
  X(Jettison, 17, None, None, None, None)          /* message -> ; aborts */                      \
  X(Dup, 18, None, None, None, None)               /* v -> v v */                                 \
  X(MatchConst, 75, Const, None, None, None)       /* v -> Boolean(v = constants[a]) */           \
  X(MatchCapsule, 76, Const, None, None, None)     /* v -> Boolean(v is a capsule of class a) */  \
  X(SetLocalKeep, 77, Slot, None, None, None)      /* v -> v ; local[a] = v */                    \
  X(Spawn, 95, Const, Count, None, None)           /* b args -> PID of a new actor */             \
  X(Send, 22, None, None, None, None)              /* pid message -> Vacuum */                    \
  X(Receive, 23, None, None, None, None)           /* -> next message */                          \
  X(JettisonDefault, 19, None, None, None, None)   /* -> ; aborts with kJettisonMessage */        \
  X(Halt, 20, None, None, None, None)              /* -> ; ends the run */

enum class OpCode : uint8_t {
#define ORX_OPCODE_ENUM(name, tag, a, b, c, d) name,
  ORX_OPCODES(ORX_OPCODE_ENUM)
#undef ORX_OPCODE_ENUM
};

inline constexpr size_t kOpCodeCount = 0
#define ORX_OPCODE_COUNT(name, tag, a, b, c, d) +1
    ORX_OPCODES(ORX_OPCODE_COUNT)
#undef ORX_OPCODE_COUNT
    ;
static_assert(kOpCodeCount == 58);

// Fused operations: short instruction sequences that the interpreter runs
// with one dispatch (see plan_dispatch in chunk.h). Each is named after the
// sequence it starts; the instructions themselves stay in the chunk, so a
// jump into the middle of a sequence runs them one by one, and a fused
// operation whose operands do not suit its fast path runs its first
// instruction alone. Numbered after the opcodes.
//
// X(Name)   the sequence
#define ORX_FUSED_OPS(X)                                                       \
  X(SetLocalPop)        /* SetLocal a; Constant Vacuum; Pop */                 \
  X(SkipVacuumPop)      /* Constant Vacuum; Pop */                             \
  X(GetLocal2)          /* GetLocal a; GetLocal b */                           \
  X(LocalLocalIndex)    /* GetLocal a; GetLocal b; GetIndex */                 \
  X(LocalConstIndex)    /* GetLocal a; Constant number or string; GetIndex */  \
  X(LocalLenLessBranch) /* GetLocal a; GetLocal b; Len; Less; JumpIfFalse */   \
  X(LocalCall)          /* GetLocal a; Call n */                               \
  X(LocalConstAddSet)   /* GetLocal a; Constant number; Add; SetLocal b */     \
  X(ListPushPop)        /* ListPush; Pop */                                    \
  X(LocalConstAdd)      /* GetLocal a; Constant number; Add */                 \
  X(LocalConstSubtract)                                                        \
  X(LocalConstMultiply)                                                        \
  X(LocalConstDivide)      /* (a nonzero constant) */                          \
  X(LocalConstModulo)      /* (a nonzero constant) */                          \
  X(LocalConstModuloWhole) /* (a whole constant from 1 to 2^31 - 1) */         \
  X(LocalConstLess)        /* GetLocal a; Constant number; Less */             \
  X(LocalConstLessEqual)                                                       \
  X(LocalConstGreater)                                                         \
  X(LocalConstGreaterEqual)                                                    \
  X(LocalConstLessBranch) /* GetLocal a; Constant number; Less; JumpIfFalse */ \
  X(LocalConstLessEqualBranch)                                                 \
  X(LocalConstGreaterBranch)                                                   \
  X(LocalConstGreaterEqualBranch)                                              \
  X(ConstAdd) /* Constant number; Add */                                       \
  X(ConstSubtract)                                                             \
  X(ConstMultiply)                                                             \
  X(ConstDivide)      /* (a nonzero constant) */                               \
  X(ConstModulo)      /* (a nonzero constant) */                               \
  X(ConstModuloWhole) /* (a whole constant from 1 to 2^31 - 1) */              \
  X(ConstEqual)       /* Constant number; Equal */                             \
  X(ConstNotEqual)                                                             \
  X(LessBranch) /* Less; JumpIfFalse */                                        \
  X(LessEqualBranch)                                                           \
  X(GreaterBranch)                                                             \
  X(GreaterEqualBranch)                                                        \
  X(ConstCall)      /* Constant number; Call n */                              \
  X(DirectCall)     /* the same, the number naming a function entry */         \
  X(LocalReturn)    /* GetLocal a; Return */                                   \
  X(AddSetLocalPop) /* Add; SetLocal a; Constant Vacuum; Pop */                \
  /* LocalConstAddSet; then Constant Vacuum; Pop, or Jump t, or both */        \
  X(LocalConstAddSetPop)                                                       \
  X(LocalConstAddSetJump)                                                      \
  X(LocalConstAddSetPopJump)                                                   \
  X(SelfProperty)   /* GetSelf; GetProperty k */                               \
  X(SetPropertyPop) /* SetProperty k; Pop */                                   \
  /* GetSelf; GetSelf; GetProperty k; GetLocal a (or Constant number); Add; */ \
  /* SetProperty k; Pop */                                                     \
  X(SelfFieldAddLocal)                                                         \
  X(SelfFieldAddConst)                                                         \
  X(AddReturn) /* Add; Return */                                               \
  X(SubtractReturn)                                                            \
  X(MultiplyReturn)                                                            \
  X(End) /* one past the last instruction: the run finishes */

enum class FusedOp : uint8_t {
#define ORX_FUSED_ENUM(name) name,
  ORX_FUSED_OPS(ORX_FUSED_ENUM)
#undef ORX_FUSED_ENUM
};

inline constexpr size_t kFusedOpCount = 0
#define ORX_FUSED_COUNT(name) +1
    ORX_FUSED_OPS(ORX_FUSED_COUNT)
#undef ORX_FUSED_COUNT
    ;

// Dispatch codes: the opcodes keep their numbers, fused operations follow.
inline constexpr size_t kDispatchCount = kOpCodeCount + kFusedOpCount;
inline constexpr uint8_t dispatch_code(OpCode op) {
  return static_cast<uint8_t>(op);
}
inline constexpr uint8_t dispatch_code(FusedOp op) {
  return static_cast<uint8_t>(kOpCodeCount + static_cast<size_t>(op));
}
static_assert(kDispatchCount <= 256);

// One instruction: the opcode, the system-call kind (Syscall only) and up to
// four operands a-d; unused operands are 0. Operands are 32-bit: no chunk can
// hold 2^32 instructions or constants.
struct Instr {
  OpCode op = OpCode::Halt;
  uint8_t kind = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint32_t d = 0;

  bool operator==(const Instr&) const = default;
};
static_assert(sizeof(Instr) == 20);

inline Instr make_instr(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  return Instr{op,
               0,
               static_cast<uint32_t>(a),
               static_cast<uint32_t>(b),
               static_cast<uint32_t>(c),
               static_cast<uint32_t>(d)};
}
inline Instr make_syscall(uint8_t kind) {
  return Instr{OpCode::Syscall, kind, 0, 0, 0, 0};
}

struct OpInfo {
  const char* name;
  uint8_t blob_tag;
  uint8_t operand_count;  // of a-d (Syscall: 0; its operand is the kind byte)
  OperandKind operands[4];
};

inline constexpr OpInfo kOpInfo[kOpCodeCount] = {
#define ORX_OPCODE_INFO(name, tag, a, b, c, d)                                               \
  OpInfo{#name,                                                                              \
         tag,                                                                                \
         static_cast<uint8_t>(                                                               \
             (OperandKind::a != OperandKind::None && OperandKind::a != OperandKind::Byte) +  \
             (OperandKind::b != OperandKind::None) + (OperandKind::c != OperandKind::None) + \
             (OperandKind::d != OperandKind::None)),                                         \
         {OperandKind::a, OperandKind::b, OperandKind::c, OperandKind::d}},
    ORX_OPCODES(ORX_OPCODE_INFO)
#undef ORX_OPCODE_INFO
};

inline constexpr const OpInfo& op_info(OpCode op) {
  return kOpInfo[static_cast<size_t>(op)];
}
inline constexpr const char* opcode_name(OpCode op) {
  return op_info(op).name;
}

// The opcode that a blob tag stands for (nullopt for unused tags).
std::optional<OpCode> opcode_from_blob_tag(uint8_t tag);

// Operand i (0-3) of an instruction.
inline uint32_t operand(const Instr& instr, int i) {
  switch (i) {
    case 0:
      return instr.a;
    case 1:
      return instr.b;
    case 2:
      return instr.c;
    default:
      return instr.d;
  }
}

// Disassembly, one instruction per line: "12: CallMethod 3 1 ; String(\"push\")".
// Operands follow the name; constant operands are annotated with the Debug
// form of the constants after " ; ". Syscall shows its kind.
std::string disassemble_instruction(const Chunk& chunk, size_t address);
std::string disassemble(const Chunk& chunk);
