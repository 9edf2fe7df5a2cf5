# Havlak: loop recognition in a large synthetic control-flow graph.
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


class Set:
    """A Vector of distinct numbers."""

    def __init__(self, size=10):
        self.items = Vector(size)

    def size(self):
        return self.items.size()

    def for_each(self, fn):
        self.items.for_each(fn)

    def has_some(self, fn):
        return self.items.has_some(fn)

    def get_one(self, fn):
        return self.items.get_one(fn)

    def add(self, obj):
        if not self.contains(obj):
            self.items.append(obj)

    def contains(self, obj):
        return self.has_some(lambda e: e == obj)

    def remove_all(self):
        self.items.remove_all()


class IdentitySet(Set):
    """A Vector of distinct objects, compared by identity, their `id`."""

    def contains(self, obj):
        return self.has_some(lambda e: e.id == obj.id)


class BasicBlock:
    def __init__(self, name):
        self.in_edges = Vector(2)
        self.out_edges = Vector(2)
        self.name = name
        self.id = name

    def get_num_pred(self):
        return self.in_edges.size()

    def add_out_edge(self, to_bb):
        self.out_edges.append(to_bb)

    def add_in_edge(self, from_bb):
        self.in_edges.append(from_bb)

    def custom_hash(self):
        return self.name


class BasicBlockEdge:
    def __init__(self, cfg, from_name, to_name):
        self.from_node = cfg.create_node(from_name)
        self.to_node = cfg.create_node(to_name)
        self.from_node.add_out_edge(self.to_node)
        self.to_node.add_in_edge(self.from_node)
        cfg.add_edge(self)


class ControlFlowGraph:
    def __init__(self):
        self.start_node = None
        self.basic_block_map = Vector()
        self.edge_list = Vector()

    def create_node(self, name):
        node = self.basic_block_map.at(name)
        if node is None:
            node = BasicBlock(name)
            self.basic_block_map.at_put(name, node)
        if self.get_num_nodes() == 1:
            self.start_node = node
        return node

    def add_edge(self, edge):
        self.edge_list.append(edge)

    def get_num_nodes(self):
        return self.basic_block_map.size()


class SimpleLoop:
    """A loop's id is its counter, unique in its loop structure graph."""

    def __init__(self, bb, is_reducible):
        self.basic_blocks = IdentitySet()
        self.children = IdentitySet()
        self.parent = None
        self.header = bb
        self.is_root = False
        self.is_reducible = is_reducible
        self.counter = 0
        self.id = 0
        self.nesting_level = 0
        self.depth_level = 0
        if bb is not None:
            self.basic_blocks.add(bb)

    def add_node(self, bb):
        self.basic_blocks.add(bb)

    def add_child_loop(self, loop):
        self.children.add(loop)

    def set_parent(self, parent):
        self.parent = parent
        self.parent.add_child_loop(self)

    def set_is_root(self):
        self.is_root = True

    def set_counter(self, value):
        self.counter = value
        self.id = value

    def set_nesting_level(self, level):
        self.nesting_level = level
        if level == 0:
            self.set_is_root()


class LoopStructureGraph:
    def __init__(self):
        self.loop_counter = 0
        self.loops = Vector()
        self.root = SimpleLoop(None, False)
        self.root.set_nesting_level(0)
        self.root.set_counter(self.loop_counter)
        self.loop_counter += 1
        self.loops.append(self.root)

    def create_new_loop(self, bb, is_reducible):
        loop = SimpleLoop(bb, is_reducible)
        loop.set_counter(self.loop_counter)
        self.loop_counter += 1
        self.loops.append(loop)
        return loop

    def calculate_nesting_level(self):
        def each(liter):
            if not liter.is_root:
                if liter.parent is None:
                    liter.set_parent(self.root)
        self.loops.for_each(each)
        self.calculate_nesting_level_rec(self.root, 0)

    def calculate_nesting_level_rec(self, loop, depth):
        loop.depth_level = depth

        def each(liter):
            self.calculate_nesting_level_rec(liter, depth + 1)
            loop.set_nesting_level(max(loop.nesting_level, 1 + liter.nesting_level))
        loop.children.for_each(each)

    def get_num_loops(self):
        return self.loops.size()


class UnionFindNode:
    """A node's identity is its depth-first number."""

    def __init__(self):
        self.parent = None
        self.bb = None
        self.loop = None
        self.dfs_number = 0

    def init_node(self, bb, dfs_number):
        self.parent = self
        self.bb = bb
        self.dfs_number = dfs_number
        self.loop = None

    def find_set(self):
        node_list = Vector()
        node = self
        while node.dfs_number != node.parent.dfs_number:
            if node.parent.dfs_number != node.parent.parent.dfs_number:
                node_list.append(node)
            node = node.parent
        parent = self.parent
        node_list.for_each(lambda it: it.union(parent))
        return node

    def union(self, basic_block):
        self.parent = basic_block


# Block classes: top 0, non-header 1, reducible 2, self 3, irreducible 4, dead 5, last 6.
BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 1, 2, 3, 4, 5
UNVISITED = 2147483647
MAXNONBACKPREDS = 32 * 1024


class HavlakLoopFinder:
    def __init__(self, cfg, lsg):
        self.cfg = cfg
        self.lsg = lsg
        self.non_back_preds = Vector()
        self.back_preds = Vector()
        self.number = IdentityDictionary()
        self.max_size = 0
        self.header = self.type = self.last = self.nodes = None

    def is_ancestor(self, w, v):
        return w <= v and v <= self.last[w]

    def do_dfs(self, current_node, current):
        self.nodes[current].init_node(current_node, current)
        self.number.at_put(current_node, current)
        last_id = current
        outer_blocks = current_node.out_edges
        for i in range(outer_blocks.size()):
            target = outer_blocks.at(i)
            if self.number.at(target) == UNVISITED:
                last_id = self.do_dfs(target, last_id + 1)
        self.last[current] = last_id
        return last_id

    def init_all_nodes(self):
        number = self.number
        self.cfg.basic_block_map.for_each(lambda bb: number.at_put(bb, UNVISITED))
        self.do_dfs(self.cfg.start_node, 0)

    def identify_edges(self, size):
        for w in range(size):
            self.header[w] = 0
            self.type[w] = BB_NONHEADER
            node_w = self.nodes[w].bb
            if node_w is None:
                self.type[w] = BB_DEAD
            else:
                self.process_edges(node_w, w)

    def process_edges(self, node_w, w):
        number = self.number
        if node_w.get_num_pred() > 0:
            def each(node_v):
                v = number.at(node_v)
                if v != UNVISITED:
                    if self.is_ancestor(w, v):
                        self.back_preds.at(w).append(v)
                    else:
                        self.non_back_preds.at(w).add(v)
            node_w.in_edges.for_each(each)

    def find_loops(self):
        if self.cfg.start_node is None:
            return
        size = self.cfg.get_num_nodes()
        self.non_back_preds.remove_all()
        self.back_preds.remove_all()
        self.number.remove_all()
        if size > self.max_size:
            self.header = [None] * size
            self.type = [None] * size
            self.last = [None] * size
            self.nodes = [None] * size
            self.max_size = size
        for i in range(size):
            self.non_back_preds.append(Set())
            self.back_preds.append(Vector())
            self.nodes[i] = UnionFindNode()
        self.init_all_nodes()
        self.identify_edges(size)
        self.header[0] = 0
        for w in range(size - 1, -1, -1):
            node_pool = Vector()
            node_w = self.nodes[w].bb
            if node_w is not None:
                self.step_d(w, node_pool)
                work_list = Vector()
                node_pool.for_each(lambda niter: work_list.append(niter))
                if node_pool.size() != 0:
                    self.type[w] = BB_REDUCIBLE
                while not work_list.is_empty():
                    x = work_list.remove_first()
                    non_back_size = self.non_back_preds.at(x.dfs_number).size()
                    if non_back_size > MAXNONBACKPREDS:
                        return
                    self.step_e_process_non_back_preds(w, node_pool, work_list, x)
                if node_pool.size() > 0 or self.type[w] == BB_SELF:
                    loop = self.lsg.create_new_loop(node_w, self.type[w] != BB_IRREDUCIBLE)
                    self.set_loop_attributes(w, node_pool, loop)

    def step_e_process_non_back_preds(self, w, node_pool, work_list, x):
        def each(it):
            y = self.nodes[it]
            ydash = y.find_set()
            if not self.is_ancestor(w, ydash.dfs_number):
                self.type[w] = BB_IRREDUCIBLE
                self.non_back_preds.at(w).add(ydash.dfs_number)
            else:
                if ydash.dfs_number != w:
                    if not node_pool.has_some(lambda e: e.dfs_number == ydash.dfs_number):
                        work_list.append(ydash)
                        node_pool.append(ydash)
        self.non_back_preds.at(x.dfs_number).for_each(each)

    def set_loop_attributes(self, w, node_pool, loop):
        self.nodes[w].loop = loop

        def each(node):
            self.header[node.dfs_number] = w
            node.union(self.nodes[w])
            if node.loop is not None:
                node.loop.set_parent(loop)
            else:
                loop.add_node(node.bb)
        node_pool.for_each(each)

    def step_d(self, w, node_pool):
        def each(v):
            if v != w:
                node_pool.append(self.nodes[v].find_set())
            else:
                self.type[w] = BB_SELF
        self.back_preds.at(w).for_each(each)


class LoopTesterApp:
    def __init__(self):
        self.cfg = ControlFlowGraph()
        self.lsg = LoopStructureGraph()
        self.cfg.create_node(0)

    def build_diamond(self, start):
        bb0 = start
        BasicBlockEdge(self.cfg, bb0, bb0 + 1)
        BasicBlockEdge(self.cfg, bb0, bb0 + 2)
        BasicBlockEdge(self.cfg, bb0 + 1, bb0 + 3)
        BasicBlockEdge(self.cfg, bb0 + 2, bb0 + 3)
        return bb0 + 3

    def build_connect(self, start, end):
        BasicBlockEdge(self.cfg, start, end)

    def build_straight(self, start, n):
        for i in range(n):
            self.build_connect(start + i, start + i + 1)
        return start + n

    def build_base_loop(self, from_):
        header = self.build_straight(from_, 1)
        diamond1 = self.build_diamond(header)
        d11 = self.build_straight(diamond1, 1)
        diamond2 = self.build_diamond(d11)
        footer = self.build_straight(diamond2, 1)
        self.build_connect(diamond2, d11)
        self.build_connect(diamond1, header)
        self.build_connect(footer, from_)
        footer = self.build_straight(footer, 1)
        return footer

    def main(self, num_dummy_loops, find_loop_iterations, par_loops, ppar_loops, pppar_loops):
        self.construct_simple_cfg()
        self.add_dummy_loops(num_dummy_loops)
        self.construct_cfg(par_loops, ppar_loops, pppar_loops)
        self.find_loops(self.lsg)
        for _ in range(find_loop_iterations):
            self.find_loops(LoopStructureGraph())
        self.lsg.calculate_nesting_level()
        return [self.lsg.get_num_loops(), self.cfg.get_num_nodes()]

    def construct_cfg(self, par_loops, ppar_loops, pppar_loops):
        n = 2
        for _ in range(par_loops):
            self.cfg.create_node(n + 1)
            self.build_connect(2, n + 1)
            n = n + 1
            for _ in range(ppar_loops):
                top = n
                n = self.build_straight(n, 1)
                for _ in range(pppar_loops):
                    n = self.build_base_loop(n)
                bottom = self.build_straight(n, 1)
                self.build_connect(n, top)
                n = bottom
            self.build_connect(n, 1)

    def add_dummy_loops(self, num_dummy_loops):
        for _ in range(num_dummy_loops):
            self.find_loops(self.lsg)

    def find_loops(self, loop_structure):
        finder = HavlakLoopFinder(self.cfg, loop_structure)
        finder.find_loops()

    def construct_simple_cfg(self):
        self.cfg.create_node(0)
        self.build_base_loop(0)
        self.cfg.create_node(1)
        BasicBlockEdge(self.cfg, 0, 2)


class Havlak:
    def __init__(self, find_loop_iterations):
        self.find_loop_iterations = find_loop_iterations

    def inner_benchmark_loop(self, inner):
        return self.verify_result(
            LoopTesterApp().main(inner, self.find_loop_iterations, 10, 10, 5), inner)

    def verify_result(self, result, inner):
        expected = {15000: 46602, 1500: 6102, 150: 2052, 15: 1647, 1: 1605}
        if inner in expected:
            return result[0] == expected[inner] and result[1] == 5213
        print(f"No verification result for {inner} found")
        print(f"Result is: {result[0]}, {result[1]}")
        return False


# A second argument replaces the 50 loop-finding iterations over the large
# graph (whose loops the result does not count), for quick checks.
sys.setrecursionlimit(20000)
if not Havlak(int(sys.argv[2]) if len(sys.argv) > 2 else 50).inner_benchmark_loop(
        int(sys.argv[1]) if len(sys.argv) > 1 else 1):
    print("Havlak: incorrect result")
    sys.exit(1)
print("Havlak: ok")
