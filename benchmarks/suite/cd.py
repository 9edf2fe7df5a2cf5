# CD: collision detection of simulated aircraft, with red-black trees of voxels.
import math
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


def same(a, b):
    """Objects are compared by identity through their ids (Orrinvex compares
    no two objects equal), so every node carries one; None is only itself."""
    if a is None:
        return b is None
    if b is None:
        return False
    return a.id == b.id


RED, BLACK = 0, 1


def tree_minimum(x):
    current = x
    while current.left is not None:
        current = current.left
    return current


class Node:
    def __init__(self, key, value, id_):
        self.key = key
        self.value = value
        self.left = self.right = self.parent = None
        self.color = RED
        self.id = id_

    def successor(self):
        x = self
        if x.right is not None:
            return tree_minimum(x.right)
        y = x.parent
        while y is not None and same(x, y.right):
            x = y
            y = y.parent
        return y


class Entry:
    def __init__(self, key, value):
        self.key = key
        self.value = value


class InsertResult:
    def __init__(self, is_new_entry, new_node, old_value):
        self.is_new_entry = is_new_entry
        self.new_node = new_node
        self.old_value = old_value


class RedBlackTree:
    def __init__(self):
        self.root = None
        self.last_id = 0

    def put(self, key, value):
        insertion_result = self.tree_insert(key, value)
        if not insertion_result.is_new_entry:
            return insertion_result.old_value
        x = insertion_result.new_node
        while not same(x, self.root) and x.parent.color == RED:
            if same(x.parent, x.parent.parent.left):
                y = x.parent.parent.right
                if y is not None and y.color == RED:
                    x.parent.color = BLACK
                    y.color = BLACK
                    x.parent.parent.color = RED
                    x = x.parent.parent
                else:
                    if same(x, x.parent.right):
                        x = x.parent
                        self.left_rotate(x)
                    x.parent.color = BLACK
                    x.parent.parent.color = RED
                    self.right_rotate(x.parent.parent)
            else:
                y = x.parent.parent.left
                if y is not None and y.color == RED:
                    x.parent.color = BLACK
                    y.color = BLACK
                    x.parent.parent.color = RED
                    x = x.parent.parent
                else:
                    if same(x, x.parent.left):
                        x = x.parent
                        self.right_rotate(x)
                    x.parent.color = BLACK
                    x.parent.parent.color = RED
                    self.left_rotate(x.parent.parent)
        self.root.color = BLACK
        return None

    def remove(self, key):
        z = self.find_node(key)
        if z is None:
            return None
        if z.left is None or z.right is None:
            y = z
        else:
            y = z.successor()
        x = y.left if y.left is not None else y.right
        if x is not None:
            x.parent = y.parent
            x_parent = x.parent
        else:
            x_parent = y.parent
        if y.parent is None:
            self.root = x
        elif same(y, y.parent.left):
            y.parent.left = x
        else:
            y.parent.right = x
        if not same(y, z):
            if y.color == BLACK:
                self.remove_fixup(x, x_parent)
            y.parent = z.parent
            y.color = z.color
            y.left = z.left
            y.right = z.right
            if z.left is not None:
                z.left.parent = y
            if z.right is not None:
                z.right.parent = y
            if z.parent is not None:
                if same(z.parent.left, z):
                    z.parent.left = y
                else:
                    z.parent.right = y
            else:
                self.root = y
        elif y.color == BLACK:
            self.remove_fixup(x, x_parent)
        return z.value

    def get(self, key):
        node = self.find_node(key)
        if node is None:
            return None
        return node.value

    def for_each(self, fn):
        if self.root is None:
            return
        current = tree_minimum(self.root)
        while current is not None:
            fn(Entry(current.key, current.value))
            current = current.successor()

    def find_node(self, key):
        current = self.root
        while current is not None:
            comparison_result = key.compare_to(current.key)
            if comparison_result == 0:
                return current
            if comparison_result < 0:
                current = current.left
            else:
                current = current.right
        return None

    def tree_insert(self, key, value):
        y = None
        x = self.root
        while x is not None:
            y = x
            comparison_result = key.compare_to(x.key)
            if comparison_result < 0:
                x = x.left
            elif comparison_result > 0:
                x = x.right
            else:
                old_value = x.value
                x.value = value
                return InsertResult(False, None, old_value)
        self.last_id += 1
        z = Node(key, value, self.last_id)
        z.parent = y
        if y is None:
            self.root = z
        elif key.compare_to(y.key) < 0:
            y.left = z
        else:
            y.right = z
        return InsertResult(True, z, None)

    def left_rotate(self, x):
        y = x.right
        x.right = y.left
        if y.left is not None:
            y.left.parent = x
        y.parent = x.parent
        if x.parent is None:
            self.root = y
        elif same(x, x.parent.left):
            x.parent.left = y
        else:
            x.parent.right = y
        y.left = x
        x.parent = y
        return y

    def right_rotate(self, y):
        x = y.left
        y.left = x.right
        if x.right is not None:
            x.right.parent = y
        x.parent = y.parent
        if y.parent is None:
            self.root = x
        elif same(y, y.parent.left):
            y.parent.left = x
        else:
            y.parent.right = x
        x.right = y
        y.parent = x
        return x

    def remove_fixup(self, x, x_parent):
        while not same(x, self.root) and (x is None or x.color == BLACK):
            if same(x, x_parent.left):
                w = x_parent.right
                if w.color == RED:
                    w.color = BLACK
                    x_parent.color = RED
                    self.left_rotate(x_parent)
                    w = x_parent.right
                if ((w.left is None or w.left.color == BLACK) and
                        (w.right is None or w.right.color == BLACK)):
                    w.color = RED
                    x = x_parent
                    x_parent = x.parent
                else:
                    if w.right is None or w.right.color == BLACK:
                        w.left.color = BLACK
                        w.color = RED
                        self.right_rotate(w)
                        w = x_parent.right
                    w.color = x_parent.color
                    x_parent.color = BLACK
                    if w.right is not None:
                        w.right.color = BLACK
                    self.left_rotate(x_parent)
                    x = self.root
                    x_parent = x.parent
            else:
                w = x_parent.left
                if w.color == RED:
                    w.color = BLACK
                    x_parent.color = RED
                    self.right_rotate(x_parent)
                    w = x_parent.left
                if ((w.right is None or w.right.color == BLACK) and
                        (w.left is None or w.left.color == BLACK)):
                    w.color = RED
                    x = x_parent
                    x_parent = x.parent
                else:
                    if w.left is None or w.left.color == BLACK:
                        w.right.color = BLACK
                        w.color = RED
                        self.left_rotate(w)
                        w = x_parent.left
                    w.color = x_parent.color
                    x_parent.color = BLACK
                    if w.left is not None:
                        w.left.color = BLACK
                    self.right_rotate(x_parent)
                    x = self.root
                    x_parent = x.parent
        if x is not None:
            x.color = BLACK


# The simulated air space: 1000 x 1000 x 10, proximity radius 1, voxels of 2.
MIN_X, MIN_Y, MAX_X, MAX_Y, MIN_Z, MAX_Z = 0.0, 0.0, 1000.0, 1000.0, 0.0, 10.0
PROXIMITY_RADIUS = 1.0
GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0


def compare_numbers(a, b):
    if a == b:
        return 0
    if a < b:
        return -1
    if a > b:
        return 1
    # NaN is smaller than any other number.
    if a == a:
        return 1
    return -1


class Vector2D:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def plus(self, other):
        return Vector2D(self.x + other.x, self.y + other.y)

    def minus(self, other):
        return Vector2D(self.x - other.x, self.y - other.y)

    def compare_to(self, other):
        result = compare_numbers(self.x, other.x)
        if result != 0:
            return result
        return compare_numbers(self.y, other.y)


class Vector3D:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def plus(self, other):
        return Vector3D(self.x + other.x, self.y + other.y, self.z + other.z)

    def minus(self, other):
        return Vector3D(self.x - other.x, self.y - other.y, self.z - other.z)

    def dot(self, other):
        return self.x * other.x + self.y * other.y + self.z * other.z

    def squared_magnitude(self):
        return self.dot(self)

    def magnitude(self):
        return math.sqrt(self.squared_magnitude())

    def times(self, amount):
        return Vector3D(self.x * amount, self.y * amount, self.z * amount)


class CallSign:
    def __init__(self, value):
        self.value = value

    def compare_to(self, other):
        if self.value == other.value:
            return 0
        if self.value < other.value:
            return -1
        return 1


class Collision:
    def __init__(self, aircraft_a, aircraft_b, position):
        self.aircraft_a = aircraft_a
        self.aircraft_b = aircraft_b
        self.position = position


class Aircraft:
    def __init__(self, callsign, position):
        self.callsign = callsign
        self.position = position


class Motion:
    def __init__(self, callsign, pos_one, pos_two):
        self.callsign = callsign
        self.pos_one = pos_one
        self.pos_two = pos_two

    def delta(self):
        return self.pos_two.minus(self.pos_one)

    def find_intersection(self, other):
        init1 = self.pos_one
        init2 = other.pos_one
        vec1 = self.delta()
        vec2 = other.delta()
        radius = PROXIMITY_RADIUS
        a = vec2.minus(vec1).squared_magnitude()
        if a != 0.0:
            b = 2.0 * init1.minus(init2).dot(vec1.minus(vec2))
            c = -radius * radius + init2.minus(init1).squared_magnitude()
            discr = b * b - 4.0 * a * c
            if discr < 0.0:
                return None
            v1 = (-b - math.sqrt(discr)) / (2.0 * a)
            v2 = (-b + math.sqrt(discr)) / (2.0 * a)
            if v1 <= v2 and ((v1 <= 1.0 and 1.0 <= v2) or (v1 <= 0.0 and 0.0 <= v2) or
                             (0.0 <= v1 and v2 <= 1.0)):
                v = 0.0 if v1 <= 0.0 else v1
                result1 = init1.plus(vec1.times(v))
                result2 = init2.plus(vec2.times(v))
                result = result1.plus(result2).times(0.5)
                if (result.x >= MIN_X and result.x <= MAX_X and result.y >= MIN_Y and
                        result.y <= MAX_Y and result.z >= MIN_Z and result.z <= MAX_Z):
                    return result
            return None
        dist = init2.minus(init1).magnitude()
        if dist <= radius:
            return init1.plus(init2).times(0.5)
        return None


HORIZONTAL = Vector2D(GOOD_VOXEL_SIZE, 0.0)
VERTICAL = Vector2D(0.0, GOOD_VOXEL_SIZE)


def is_in_voxel(voxel, motion):
    """Whether the motion passes through the voxel. The bounds of the
    motion's time in the voxel are computed only for a motion along the axis:
    the languages differ on division by zero."""
    if voxel.x > MAX_X or voxel.x < MIN_X or voxel.y > MAX_Y or voxel.y < MIN_Y:
        return False
    init = motion.pos_one
    fin = motion.pos_two
    v_s = GOOD_VOXEL_SIZE
    r = PROXIMITY_RADIUS / 2.0
    v_x = voxel.x
    x0 = init.x
    xv = fin.x - init.x
    v_y = voxel.y
    y0 = init.y
    yv = fin.y - init.y
    low_x = high_x = low_y = high_y = 0.0
    if xv == 0.0:
        in_x = v_x <= x0 + r and x0 - r <= v_x + v_s
    else:
        low_x = (v_x - r - x0) / xv
        high_x = (v_x + v_s + r - x0) / xv
        if xv < 0.0:
            low_x, high_x = high_x, low_x
        in_x = ((low_x <= 1.0 and 1.0 <= high_x) or (low_x <= 0.0 and 0.0 <= high_x) or
                (0.0 <= low_x and high_x <= 1.0))
    if yv == 0.0:
        in_y = v_y <= y0 + r and y0 - r <= v_y + v_s
    else:
        low_y = (v_y - r - y0) / yv
        high_y = (v_y + v_s + r - y0) / yv
        if yv < 0.0:
            low_y, high_y = high_y, low_y
        in_y = ((low_y <= 1.0 and 1.0 <= high_y) or (low_y <= 0.0 and 0.0 <= high_y) or
                (0.0 <= low_y and high_y <= 1.0))
    return in_x and in_y and (xv == 0.0 or yv == 0.0 or
                              (low_y <= high_x and high_x <= high_y) or
                              (low_y <= low_x and low_x <= high_y) or
                              (low_x <= low_y and high_y <= high_x))


def put_into_map(voxel_map, voxel, motion):
    array = voxel_map.get(voxel)
    if array is None:
        array = Vector()
        voxel_map.put(voxel, array)
    array.append(motion)


def recurse(voxel_map, seen, next_voxel, motion):
    if not is_in_voxel(next_voxel, motion):
        return
    if seen.put(next_voxel, True) is not None:
        return
    put_into_map(voxel_map, next_voxel, motion)
    recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL), motion)
    recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL), motion)
    recurse(voxel_map, seen, next_voxel.minus(VERTICAL), motion)
    recurse(voxel_map, seen, next_voxel.plus(VERTICAL), motion)
    recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL).minus(VERTICAL), motion)
    recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL).plus(VERTICAL), motion)
    recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL).minus(VERTICAL), motion)
    recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL).plus(VERTICAL), motion)


def voxel_hash(position):
    x_div = int(position.x / GOOD_VOXEL_SIZE)
    y_div = int(position.y / GOOD_VOXEL_SIZE)
    x = GOOD_VOXEL_SIZE * x_div
    y = GOOD_VOXEL_SIZE * y_div
    if position.x < 0:
        x -= GOOD_VOXEL_SIZE
    if position.y < 0:
        y -= GOOD_VOXEL_SIZE
    return Vector2D(x, y)


def draw_motion_on_voxel_map(voxel_map, motion):
    seen = RedBlackTree()
    recurse(voxel_map, seen, voxel_hash(motion.pos_one), motion)


def reduce_collision_set(motions):
    voxel_map = RedBlackTree()
    motions.for_each(lambda motion: draw_motion_on_voxel_map(voxel_map, motion))
    result = Vector()

    def each(e):
        if e.value.size() > 1:
            result.append(e.value)
    voxel_map.for_each(each)
    return result


class CollisionDetector:
    def __init__(self):
        self.state = RedBlackTree()

    def handle_new_frame(self, frame):
        motions = Vector()
        seen = RedBlackTree()

        def each_aircraft(aircraft):
            old_position = self.state.put(aircraft.callsign, aircraft.position)
            new_position = aircraft.position
            seen.put(aircraft.callsign, True)
            if old_position is None:
                # Treat newly introduced aircraft as if they were stationary.
                old_position = new_position
            motions.append(Motion(aircraft.callsign, old_position, new_position))
        frame.for_each(each_aircraft)
        # Remove aircraft that are no longer present.
        to_remove = Vector()

        def each_state(e):
            if not seen.get(e.key):
                to_remove.append(e.key)
        self.state.for_each(each_state)
        to_remove.for_each(lambda e: self.state.remove(e))
        all_reduced = reduce_collision_set(motions)
        collisions = Vector()

        def each_reduced(reduced):
            for i in range(reduced.size()):
                motion1 = reduced.at(i)
                for j in range(i + 1, reduced.size()):
                    motion2 = reduced.at(j)
                    collision = motion1.find_intersection(motion2)
                    if collision is not None:
                        collisions.append(Collision(motion1.callsign, motion2.callsign,
                                                    collision))
        all_reduced.for_each(each_reduced)
        return collisions


class Simulator:
    def __init__(self, num_aircraft):
        self.aircraft = Vector()
        for i in range(num_aircraft):
            self.aircraft.append(CallSign(i))

    def simulate(self, time):
        frame = Vector()
        for i in range(0, self.aircraft.size(), 2):
            frame.append(Aircraft(self.aircraft.at(i),
                                  Vector3D(time, math.cos(time) * 2 + i * 3, 10.0)))
            frame.append(Aircraft(self.aircraft.at(i + 1),
                                  Vector3D(time, math.sin(time) * 2 + i * 3, 10.0)))
        return frame


class CD:
    def benchmark(self, num_aircrafts):
        num_frames = 200
        simulator = Simulator(num_aircrafts)
        detector = CollisionDetector()
        actual_collisions = 0
        for i in range(num_frames):
            time = i / 10.0
            collisions = detector.handle_new_frame(simulator.simulate(time))
            actual_collisions += collisions.size()
        return actual_collisions

    def inner_benchmark_loop(self, inner):
        return self.verify_result(self.benchmark(inner), inner)

    def verify_result(self, actual_collisions, num_aircrafts):
        expected = {1000: 14484, 500: 14484, 250: 10830, 200: 8655, 100: 4305, 10: 390, 2: 42}
        if num_aircrafts in expected:
            return actual_collisions == expected[num_aircrafts]
        print(f"No verification result for {num_aircrafts} found")
        print(f"Result is: {actual_collisions}")
        return False


if not CD().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 250):
    print("CD: incorrect result")
    sys.exit(1)
print("CD: ok")
