# DeltaBlue: an incremental constraint solver, chains and projections of constraints.
import sys


class Vector:
    """A growable array with a moving start, as in the suite's own library
    (the programs use no built-in collection beyond plain arrays)."""

    def __init__(self, size=50):
        self.storage = [None] * size
        self.first_idx = 0
        self.last_idx = 0

    @staticmethod
    def with_(elem):
        v = Vector(1)
        v.append(elem)
        return v

    def at(self, idx):
        if idx >= len(self.storage):
            return None
        return self.storage[idx]

    def at_put(self, idx, val):
        if idx >= len(self.storage):
            new_length = len(self.storage)
            while new_length <= idx:
                new_length *= 2
            self.storage = copy_of(self.storage, new_length)
        self.storage[idx] = val
        if self.last_idx < idx + 1:
            self.last_idx = idx + 1

    def append(self, elem):
        if self.last_idx >= len(self.storage):
            self.storage = copy_of(self.storage, 2 * len(self.storage))
        self.storage[self.last_idx] = elem
        self.last_idx += 1

    def is_empty(self):
        return self.last_idx == self.first_idx

    def for_each(self, fn):
        for i in range(self.first_idx, self.last_idx):
            fn(self.storage[i])

    def has_some(self, fn):
        for i in range(self.first_idx, self.last_idx):
            if fn(self.storage[i]):
                return True
        return False

    def get_one(self, fn):
        for i in range(self.first_idx, self.last_idx):
            e = self.storage[i]
            if fn(e):
                return e
        return None

    def first(self):
        if self.is_empty():
            return None
        return self.storage[self.first_idx]

    def remove_first(self):
        if self.is_empty():
            return None
        self.first_idx += 1
        return self.storage[self.first_idx - 1]

    def remove(self, obj):
        new_array = [None] * len(self.storage)
        new_last = [0]
        found = [False]

        def each(it):
            if it.id == obj.id:
                found[0] = True
            else:
                new_array[new_last[0]] = it
                new_last[0] += 1
        self.for_each(each)
        self.storage = new_array
        self.last_idx = new_last[0]
        self.first_idx = 0
        return found[0]

    def remove_all(self):
        self.first_idx = 0
        self.last_idx = 0
        self.storage = [None] * len(self.storage)

    def size(self):
        return self.last_idx - self.first_idx

    def capacity(self):
        return len(self.storage)

    def sort(self, fn):
        if self.size() > 0:
            self.sort_range(self.first_idx, self.last_idx - 1, fn)

    def sort_range(self, i, j, fn):
        n = j + 1 - i
        if n <= 1:
            return
        storage = self.storage
        di = storage[i]
        dj = storage[j]
        if fn(di, dj) > 0:
            storage[i], storage[j] = dj, di
            di, dj = dj, di
        if n > 2:
            ij = (i + j) // 2
            dij = storage[ij]
            if fn(di, dij) <= 0:
                if fn(dij, dj) > 0:
                    storage[j], storage[ij] = dij, dj
                    dij = dj
            else:
                storage[i], storage[ij] = dij, di
                dij = di
            if n > 3:
                k = i
                l = j - 1
                while True:
                    while k <= l and fn(dij, storage[l]) <= 0:
                        l -= 1
                    k += 1
                    while k <= l and fn(storage[k], dij) <= 0:
                        k += 1
                    if k > l:
                        break
                    storage[k], storage[l] = storage[l], storage[k]
                self.sort_range(i, l, fn)
                self.sort_range(k, j, fn)


def copy_of(old, new_length):
    """A copy of `old` grown to `new_length` slots (Arrays.copyOf)."""
    a = [None] * new_length
    a[:len(old)] = old
    return a


class DictEntry:
    def __init__(self, hash_, key, value, next_):
        self.hash = hash_
        self.key = key
        self.value = value
        self.next = next_

    def matches(self, hash_, key):
        return self.hash == hash_ and self.key.id == key.id


class IdentityDictionary:
    """Hash buckets of linked entries keyed by object identity, as in the
    suite's own library. The keys' hashes stay below 2^16, where
    hash ^ (hash >>> 16) is the hash itself; identity is the keys' `id`."""

    def __init__(self, size=16):
        self.buckets = [None] * size
        self.size = 0

    def get_bucket_idx(self, hash_):
        return hash_ % len(self.buckets)

    def at(self, key):
        hash_ = key.custom_hash()
        e = self.buckets[self.get_bucket_idx(hash_)]
        while e is not None:
            if e.matches(hash_, key):
                return e.value
            e = e.next
        return None

    def contains_key(self, key):
        hash_ = key.custom_hash()
        e = self.buckets[self.get_bucket_idx(hash_)]
        while e is not None:
            if e.matches(hash_, key):
                return True
            e = e.next
        return False

    def at_put(self, key, value):
        hash_ = key.custom_hash()
        i = self.get_bucket_idx(hash_)
        current = self.buckets[i]
        if current is None:
            self.buckets[i] = DictEntry(hash_, key, value, None)
            self.size += 1
        else:
            self.insert_bucket_entry(key, value, hash_, current)
        if self.size > len(self.buckets):
            self.resize()

    def insert_bucket_entry(self, key, value, hash_, head):
        current = head
        while True:
            if current.matches(hash_, key):
                current.value = value
                return
            if current.next is None:
                self.size += 1
                current.next = DictEntry(hash_, key, value, None)
                return
            current = current.next

    def resize(self):
        old_storage = self.buckets
        self.buckets = [None] * (len(old_storage) * 2)
        for i in range(len(old_storage)):
            current = old_storage[i]
            if current is not None:
                old_storage[i] = None
                if current.next is None:
                    self.buckets[current.hash % len(self.buckets)] = current
                else:
                    self.split_bucket(old_storage, i, current)

    def split_bucket(self, old_storage, i, head):
        old_length = len(old_storage)
        lo_head = lo_tail = hi_head = hi_tail = None
        current = head
        while current is not None:
            # (hash & old_length) == 0, the length being a power of two
            if (current.hash // old_length) % 2 == 0:
                if lo_tail is None:
                    lo_head = current
                else:
                    lo_tail.next = current
                lo_tail = current
            else:
                if hi_tail is None:
                    hi_head = current
                else:
                    hi_tail.next = current
                hi_tail = current
            current = current.next
        if lo_tail is not None:
            lo_tail.next = None
            self.buckets[i] = lo_head
        if hi_tail is not None:
            hi_tail.next = None
            self.buckets[i + old_length] = hi_head

    def remove_all(self):
        self.buckets = [None] * len(self.buckets)
        self.size = 0


class Sym:
    """A symbol naming a strength; its id is its hash."""

    def __init__(self, id_):
        self.id = id_

    def custom_hash(self):
        return self.id


ABSOLUTE_STRONGEST = Sym(0)
REQUIRED = Sym(1)
STRONG_PREFERRED = Sym(2)
PREFERRED = Sym(3)
STRONG_DEFAULT = Sym(4)
DEFAULT = Sym(5)
WEAK_DEFAULT = Sym(6)
ABSOLUTE_WEAKEST = Sym(7)

NONE, FORWARD, BACKWARD = 0, 1, 2

strength_table = IdentityDictionary()
for sym, value in ((ABSOLUTE_STRONGEST, -10000), (REQUIRED, -800), (STRONG_PREFERRED, -600),
                   (PREFERRED, -400), (STRONG_DEFAULT, -200), (DEFAULT, 0),
                   (WEAK_DEFAULT, 500), (ABSOLUTE_WEAKEST, 10000)):
    strength_table.at_put(sym, value)


class Strength:
    def __init__(self, symbolic_value):
        self.symbolic_value = symbolic_value
        self.arithmetic_value = strength_table.at(symbolic_value)

    @staticmethod
    def of(sym):
        return strength_constant.at(sym)

    def same_as(self, s):
        return self.arithmetic_value == s.arithmetic_value

    def stronger(self, s):
        return self.arithmetic_value < s.arithmetic_value

    def weaker(self, s):
        return self.arithmetic_value > s.arithmetic_value

    def strongest(self, s):
        return s if s.stronger(self) else self

    def weakest(self, s):
        return s if s.weaker(self) else self


strength_constant = IdentityDictionary()
for sym in (ABSOLUTE_STRONGEST, REQUIRED, STRONG_PREFERRED, PREFERRED, STRONG_DEFAULT, DEFAULT,
            WEAK_DEFAULT, ABSOLUTE_WEAKEST):
    strength_constant.at_put(sym, Strength(sym))
STRENGTH_ABSOLUTE_WEAKEST = Strength.of(ABSOLUTE_WEAKEST)
STRENGTH_REQUIRED = Strength.of(REQUIRED)


class AbstractConstraint:
    """Constraints carry an id from the planner: identity is compared
    through it."""

    def __init__(self, strength, planner):
        self.strength = Strength.of(strength)
        self.id = planner.new_id()

    def is_input(self):
        return False

    def add_constraint(self, planner):
        self.add_to_graph()
        planner.incremental_add(self)

    def destroy_constraint(self, planner):
        if self.is_satisfied():
            planner.incremental_remove(self)
        self.remove_from_graph()

    def inputs_known(self, mark):
        return not self.inputs_has_one(
            lambda v: not (v.mark == mark or v.stay or v.determined_by is None))

    def satisfy(self, mark, planner):
        self.choose_method(mark)
        if self.is_satisfied():
            def set_mark(input_):
                input_.mark = mark
            self.inputs_do(set_mark)
            out = self.get_output()
            overridden = out.determined_by
            if overridden is not None:
                overridden.mark_unsatisfied()
            out.determined_by = self
            if not planner.add_propagate(self, mark):
                raise RuntimeError("Cycle encountered")
            out.mark = mark
        else:
            overridden = None
            if self.strength.same_as(STRENGTH_REQUIRED):
                raise RuntimeError("Could not satisfy a required constraint")
        return overridden


class UnaryConstraint(AbstractConstraint):
    def __init__(self, v, strength, planner):
        super().__init__(strength, planner)
        self.output = v
        self.satisfied = False
        self.add_constraint(planner)

    def is_satisfied(self):
        return self.satisfied

    def add_to_graph(self):
        self.output.add_constraint(self)
        self.satisfied = False

    def choose_method(self, mark):
        self.satisfied = (self.output.mark != mark and
                          self.strength.stronger(self.output.walk_strength))

    def execute(self):
        pass

    def inputs_do(self, fn):
        pass

    def inputs_has_one(self, fn):
        return False

    def mark_unsatisfied(self):
        self.satisfied = False

    def get_output(self):
        return self.output

    def recalculate(self):
        self.output.walk_strength = self.strength
        self.output.stay = not self.is_input()
        if self.output.stay:
            self.execute()

    def remove_from_graph(self):
        if self.output is not None:
            self.output.remove_constraint(self)
        self.satisfied = False


class EditConstraint(UnaryConstraint):
    def is_input(self):
        return True

    def execute(self):
        pass


class StayConstraint(UnaryConstraint):
    def execute(self):
        pass


class BinaryConstraint(AbstractConstraint):
    def __init__(self, var1, var2, strength, planner):
        super().__init__(strength, planner)
        self.v1 = var1
        self.v2 = var2
        self.direction = NONE

    def is_satisfied(self):
        return self.direction != NONE

    def add_to_graph(self):
        self.v1.add_constraint(self)
        self.v2.add_constraint(self)
        self.direction = NONE

    def remove_from_graph(self):
        if self.v1 is not None:
            self.v1.remove_constraint(self)
        if self.v2 is not None:
            self.v2.remove_constraint(self)
        self.direction = NONE

    def choose_method(self, mark):
        if self.v1.mark == mark:
            if self.v2.mark != mark and self.strength.stronger(self.v2.walk_strength):
                self.direction = FORWARD
            else:
                self.direction = NONE
        if self.v2.mark == mark:
            if self.v1.mark != mark and self.strength.stronger(self.v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
        if self.v1.walk_strength.weaker(self.v2.walk_strength):
            if self.strength.stronger(self.v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
        else:
            if self.strength.stronger(self.v2.walk_strength):
                self.direction = FORWARD
            else:
                self.direction = BACKWARD

    def inputs_do(self, fn):
        if self.direction == FORWARD:
            fn(self.v1)
        else:
            fn(self.v2)

    def inputs_has_one(self, fn):
        if self.direction == FORWARD:
            return fn(self.v1)
        return fn(self.v2)

    def mark_unsatisfied(self):
        self.direction = NONE

    def get_output(self):
        return self.v2 if self.direction == FORWARD else self.v1

    def recalculate(self):
        if self.direction == FORWARD:
            input_, out = self.v1, self.v2
        else:
            input_, out = self.v2, self.v1
        out.walk_strength = self.strength.weakest(input_.walk_strength)
        out.stay = input_.stay
        if out.stay:
            self.execute()


class EqualityConstraint(BinaryConstraint):
    def __init__(self, var1, var2, strength, planner):
        super().__init__(var1, var2, strength, planner)
        self.add_constraint(planner)

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value
        else:
            self.v1.value = self.v2.value


class ScaleConstraint(BinaryConstraint):
    def __init__(self, src, scale, offset, dest, strength, planner):
        super().__init__(src, dest, strength, planner)
        self.scale = scale
        self.offset = offset
        self.add_constraint(planner)

    def add_to_graph(self):
        self.v1.add_constraint(self)
        self.v2.add_constraint(self)
        self.scale.add_constraint(self)
        self.offset.add_constraint(self)
        self.direction = NONE

    def remove_from_graph(self):
        if self.v1 is not None:
            self.v1.remove_constraint(self)
        if self.v2 is not None:
            self.v2.remove_constraint(self)
        if self.scale is not None:
            self.scale.remove_constraint(self)
        if self.offset is not None:
            self.offset.remove_constraint(self)
        self.direction = NONE

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value * self.scale.value + self.offset.value
        else:
            self.v1.value = (self.v2.value - self.offset.value) / self.scale.value

    def inputs_do(self, fn):
        if self.direction == FORWARD:
            fn(self.v1)
            fn(self.scale)
            fn(self.offset)
        else:
            fn(self.v2)
            fn(self.scale)
            fn(self.offset)

    def inputs_has_one(self, fn):
        if self.direction == FORWARD:
            return fn(self.v1) or fn(self.scale) or fn(self.offset)
        return fn(self.v2) or fn(self.scale) or fn(self.offset)

    def recalculate(self):
        if self.direction == FORWARD:
            input_, out = self.v1, self.v2
        else:
            input_, out = self.v2, self.v1
        out.walk_strength = self.strength.weakest(input_.walk_strength)
        out.stay = input_.stay and self.scale.stay and self.offset.stay
        if out.stay:
            self.execute()


class Variable:
    def __init__(self):
        self.value = 0
        self.constraints = Vector(2)
        self.determined_by = None
        self.mark = 0
        self.walk_strength = STRENGTH_ABSOLUTE_WEAKEST
        self.stay = True

    @staticmethod
    def value_of(a_value):
        v = Variable()
        v.value = a_value
        return v

    def add_constraint(self, c):
        self.constraints.append(c)

    def remove_constraint(self, c):
        self.constraints.remove(c)
        if self.determined_by is not None and self.determined_by.id == c.id:
            self.determined_by = None


class Plan(Vector):
    def __init__(self):
        super().__init__(15)

    def execute(self):
        self.for_each(lambda c: c.execute())


class Planner:
    def __init__(self):
        self.current_mark = 1
        self.last_id = 0

    def new_id(self):
        self.last_id += 1
        return self.last_id

    def incremental_add(self, c):
        mark = self.new_mark()
        overridden = c.satisfy(mark, self)
        while overridden is not None:
            overridden = overridden.satisfy(mark, self)

    def incremental_remove(self, c):
        out = c.get_output()
        c.mark_unsatisfied()
        c.remove_from_graph()
        unsatisfied = self.remove_propagate_from(out)
        unsatisfied.for_each(lambda u: self.incremental_add(u))

    def extract_plan_from_constraints(self, constraints):
        sources = Vector()

        def each(c):
            if c.is_input() and c.is_satisfied():
                sources.append(c)
        constraints.for_each(each)
        return self.make_plan(sources)

    def make_plan(self, sources):
        mark = self.new_mark()
        plan = Plan()
        todo = sources
        while not todo.is_empty():
            c = todo.remove_first()
            if c.get_output().mark != mark and c.inputs_known(mark):
                plan.append(c)
                c.get_output().mark = mark
                self.add_constraints_consuming_to(c.get_output(), todo)
        return plan

    def propagate_from(self, v):
        todo = Vector()
        self.add_constraints_consuming_to(v, todo)
        while not todo.is_empty():
            c = todo.remove_first()
            c.execute()
            self.add_constraints_consuming_to(c.get_output(), todo)

    def add_constraints_consuming_to(self, v, coll):
        determining_c = v.determined_by

        def each(c):
            if (determining_c is None or c.id != determining_c.id) and c.is_satisfied():
                coll.append(c)
        v.constraints.for_each(each)

    def add_propagate(self, c, mark):
        todo = Vector.with_(c)
        while not todo.is_empty():
            d = todo.remove_first()
            if d.get_output().mark == mark:
                self.incremental_remove(c)
                return False
            d.recalculate()
            self.add_constraints_consuming_to(d.get_output(), todo)
        return True

    def change(self, var, new_value):
        edit_c = EditConstraint(var, PREFERRED, self)
        edit_v = Vector.with_(edit_c)
        plan = self.extract_plan_from_constraints(edit_v)
        for _ in range(10):
            var.value = new_value
            plan.execute()
        edit_c.destroy_constraint(self)

    def constraints_consuming(self, v, fn):
        determining_c = v.determined_by

        def each(c):
            if (determining_c is None or c.id != determining_c.id) and c.is_satisfied():
                fn(c)
        v.constraints.for_each(each)

    def new_mark(self):
        self.current_mark += 1
        return self.current_mark

    def remove_propagate_from(self, out):
        unsatisfied = Vector()
        out.determined_by = None
        out.walk_strength = STRENGTH_ABSOLUTE_WEAKEST
        out.stay = True
        todo = Vector.with_(out)
        while not todo.is_empty():
            v = todo.remove_first()

            def each(c):
                if not c.is_satisfied():
                    unsatisfied.append(c)
            v.constraints.for_each(each)

            def consuming(c):
                c.recalculate()
                todo.append(c.get_output())
            self.constraints_consuming(v, consuming)
        unsatisfied.sort(lambda c1, c2: -1 if c1.strength.stronger(c2.strength) else 1)
        return unsatisfied


def chain_test(n):
    planner = Planner()
    vars_ = [Variable() for _ in range(n + 1)]
    for i in range(n):
        EqualityConstraint(vars_[i], vars_[i + 1], REQUIRED, planner)
    StayConstraint(vars_[n], STRONG_DEFAULT, planner)
    edit_c = EditConstraint(vars_[0], PREFERRED, planner)
    edit_v = Vector.with_(edit_c)
    plan = planner.extract_plan_from_constraints(edit_v)
    for i in range(100):
        vars_[0].value = i
        plan.execute()
        if vars_[n].value != i:
            raise RuntimeError("Chain test failed!")
    edit_c.destroy_constraint(planner)


def projection_test(n):
    planner = Planner()
    dests = Vector()
    scale = Variable.value_of(10)
    offset = Variable.value_of(1000)
    src = dst = None
    for i in range(1, n + 1):
        src = Variable.value_of(i)
        dst = Variable.value_of(i)
        dests.append(dst)
        StayConstraint(src, DEFAULT, planner)
        ScaleConstraint(src, scale, offset, dst, REQUIRED, planner)
    planner.change(src, 17)
    if dst.value != 1170:
        raise RuntimeError("Projection test 1 failed!")
    planner.change(dst, 1050)
    if src.value != 5:
        raise RuntimeError("Projection test 2 failed!")
    planner.change(scale, 5)
    for i in range(n - 1):
        if dests.at(i).value != (i + 1) * 5 + 1000:
            raise RuntimeError("Projection test 3 failed!")
    planner.change(offset, 2000)
    for i in range(n - 1):
        if dests.at(i).value != (i + 1) * 5 + 2000:
            raise RuntimeError("Projection test 4 failed!")


class DeltaBlue:
    def inner_benchmark_loop(self, inner):
        chain_test(inner)
        projection_test(inner)
        return True


try:
    passed = DeltaBlue().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 12000)
except RuntimeError as e:
    print(f"DeltaBlue: {e}")
    passed = False
if not passed:
    print("DeltaBlue: incorrect result")
    sys.exit(1)
print("DeltaBlue: ok")
