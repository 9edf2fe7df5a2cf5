# Json: a JSON parser reading a fixed message of a remote widget protocol.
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


RAP_BENCHMARK_MINIFIED = (
    '{"head":{"requestCounter":4},"operations":[["destroy","w54"],["set","w2",{"activeControl":'
    '"w99"}],["set","w21",{"customVariant":"variant_navigation"}],["set","w28",{"customVariant"'
    ':"variant_selected"}],["set","w53",{"children":["w95"]}],["create","w100","rwt.widgets.Com'
    'posite",{"parent":"w95","style":["NONE"],"bounds":[0,6,80,25],"tabIndex":-1,"enabled":true'
    '}],["set","w101",{"text":"Item 1","opacity":0.5,"visibility":false}],["listen","w102",{"Se'
    'lection":true}],["create","w103","rwt.widgets.Text",{"parent":"w98","style":["PUSH"],"boun'
    'ds":[3,6,80,25],"tabIndex":-1,"enabled":true}],["set","w104",{"text":"Item 4","opacity":0.'
    '5,"visibility":false}],["listen","w105",{"Selection":true}],["create","w106","rwt.widgets.'
    'Label",{"parent":"w101","style":["NONE"],"bounds":[6,6,80,25],"tabIndex":-1,"enabled":true'
    '}],["set","w107",{"text":"Item 7","opacity":0.5,"visibility":false}],["listen","w108",{"Se'
    'lection":true}],["create","w109","rwt.widgets.Button",{"parent":"w97","style":["PUSH"],"bo'
    'unds":[9,6,80,25],"tabIndex":-1,"enabled":true}],["set","w110",{"text":"Item 10","opacity"'
    ':0.5,"visibility":false}],["listen","w111",{"Selection":true}],["create","w112","rwt.widge'
    'ts.Composite",{"parent":"w100","style":["NONE"],"bounds":[12,6,80,25],"tabIndex":-1,"enabl'
    'ed":true}],["set","w113",{"text":"Item 13","opacity":0.5,"visibility":false}],["listen","w'
    '114",{"Selection":true}],["create","w115","rwt.widgets.Text",{"parent":"w96","style":["PUS'
    'H"],"bounds":[15,6,80,25],"tabIndex":-1,"enabled":true}],["set","w116",{"text":"Item 16","'
    'opacity":0.5,"visibility":false}],["listen","w117",{"Selection":true}],["create","w118","r'
    'wt.widgets.Label",{"parent":"w99","style":["NONE"],"bounds":[18,6,80,25],"tabIndex":-1,"en'
    'abled":true}],["set","w119",{"text":"Item 19","opacity":0.5,"visibility":false}],["listen"'
    ',"w120",{"Selection":true}],["create","w121","rwt.widgets.Button",{"parent":"w95","style":'
    '["PUSH"],"bounds":[21,6,80,25],"tabIndex":-1,"enabled":true}],["set","w122",{"text":"Item '
    '22","opacity":0.5,"visibility":false}],["listen","w123",{"Selection":true}],["create","w12'
    '4","rwt.widgets.Composite",{"parent":"w98","style":["NONE"],"bounds":[24,6,80,25],"tabInde'
    'x":-1,"enabled":true}],["set","w125",{"text":"Item 25","opacity":0.5,"visibility":false}],'
    '["listen","w126",{"Selection":true}],["create","w127","rwt.widgets.Text",{"parent":"w101",'
    '"style":["PUSH"],"bounds":[27,6,80,25],"tabIndex":-1,"enabled":true}],["set","w128",{"text'
    '":"Item 28","opacity":0.5,"visibility":false}],["listen","w129",{"Selection":true}],["crea'
    'te","w130","rwt.widgets.Label",{"parent":"w97","style":["NONE"],"bounds":[30,6,80,25],"tab'
    'Index":-1,"enabled":true}],["set","w131",{"text":"Item 31","opacity":0.5,"visibility":fals'
    'e}],["listen","w132",{"Selection":true}],["create","w133","rwt.widgets.Button",{"parent":"'
    'w100","style":["PUSH"],"bounds":[33,6,80,25],"tabIndex":-1,"enabled":true}],["set","w134",'
    '{"text":"Item 34","opacity":0.5,"visibility":false}],["listen","w135",{"Selection":true}],'
    '["create","w136","rwt.widgets.Composite",{"parent":"w96","style":["NONE"],"bounds":[36,6,8'
    '0,25],"tabIndex":-1,"enabled":true}],["set","w137",{"text":"Item 37","opacity":0.5,"visibi'
    'lity":false}],["listen","w138",{"Selection":true}],["create","w139","rwt.widgets.Text",{"p'
    'arent":"w99","style":["PUSH"],"bounds":[39,6,80,25],"tabIndex":-1,"enabled":true}],["set",'
    '"w140",{"text":"Item 40","opacity":0.5,"visibility":false}],["listen","w141",{"Selection":'
    'true}],["create","w142","rwt.widgets.Label",{"parent":"w95","style":["NONE"],"bounds":[2,6'
    ',80,25],"tabIndex":-1,"enabled":true}],["set","w143",{"text":"Item 43","opacity":0.5,"visi'
    'bility":false}],["listen","w144",{"Selection":true}],["create","w145","rwt.widgets.Button"'
    ',{"parent":"w98","style":["PUSH"],"bounds":[5,6,80,25],"tabIndex":-1,"enabled":true}],["se'
    't","w146",{"text":"Item 46","opacity":0.5,"visibility":false}],["listen","w147",{"Selectio'
    'n":true}],["create","w148","rwt.widgets.Composite",{"parent":"w101","style":["NONE"],"boun'
    'ds":[8,6,80,25],"tabIndex":-1,"enabled":true}],["set","w149",{"text":"Item 49","opacity":0'
    '.5,"visibility":false}],["listen","w150",{"Selection":true}],["create","w151","rwt.widgets'
    '.Text",{"parent":"w97","style":["PUSH"],"bounds":[11,6,80,25],"tabIndex":-1,"enabled":true'
    '}],["set","w152",{"text":"Item 52","opacity":0.5,"visibility":false}],["listen","w153",{"S'
    'election":true}],["create","w154","rwt.widgets.Label",{"parent":"w100","style":["NONE"],"b'
    'ounds":[14,6,80,25],"tabIndex":-1,"enabled":true}],["set","w155",{"text":"Item 55","opacit'
    'y":0.5,"visibility":false}],["listen","w156",{"Selection":true}],["create","w157","rwt.wid'
    'gets.Button",{"parent":"w96","style":["PUSH"],"bounds":[17,6,80,25],"tabIndex":-1,"enabled'
    '":true}],["set","w158",{"text":"Item 58","opacity":0.5,"visibility":false}],["listen","w15'
    '9",{"Selection":true}],["create","w160","rwt.widgets.Composite",{"parent":"w99","style":["'
    'NONE"],"bounds":[20,6,80,25],"tabIndex":-1,"enabled":true}],["set","w161",{"text":"Item 61'
    '","opacity":0.5,"visibility":false}],["listen","w162",{"Selection":true}],["create","w163"'
    ',"rwt.widgets.Text",{"parent":"w95","style":["PUSH"],"bounds":[23,6,80,25],"tabIndex":-1,"'
    'enabled":true}],["set","w164",{"text":"Item 64","opacity":0.5,"visibility":false}],["liste'
    'n","w165",{"Selection":true}],["create","w166","rwt.widgets.Label",{"parent":"w98","style"'
    ':["NONE"],"bounds":[26,6,80,25],"tabIndex":-1,"enabled":true}],["set","w167",{"text":"Item'
    ' 67","opacity":0.5,"visibility":false}],["listen","w168",{"Selection":true}],["create","w1'
    '69","rwt.widgets.Button",{"parent":"w101","style":["PUSH"],"bounds":[29,6,80,25],"tabIndex'
    '":-1,"enabled":true}],["set","w170",{"text":"Item 70","opacity":0.5,"visibility":false}],['
    '"listen","w171",{"Selection":true}],["create","w172","rwt.widgets.Composite",{"parent":"w9'
    '7","style":["NONE"],"bounds":[32,6,80,25],"tabIndex":-1,"enabled":true}],["set","w173",{"t'
    'ext":"Item 73","opacity":0.5,"visibility":false}],["listen","w174",{"Selection":true}],["c'
    'reate","w175","rwt.widgets.Text",{"parent":"w100","style":["PUSH"],"bounds":[35,6,80,25],"'
    'tabIndex":-1,"enabled":true}],["set","w176",{"text":"Item 76","opacity":0.5,"visibility":f'
    'alse}],["listen","w177",{"Selection":true}],["create","w178","rwt.widgets.Label",{"parent"'
    ':"w96","style":["NONE"],"bounds":[38,6,80,25],"tabIndex":-1,"enabled":true}],["set","w179"'
    ',{"text":"Item 79","opacity":0.5,"visibility":false}],["listen","w180",{"Selection":true}]'
    ',["create","w181","rwt.widgets.Button",{"parent":"w99","style":["PUSH"],"bounds":[1,6,80,2'
    '5],"tabIndex":-1,"enabled":true}],["set","w182",{"text":"Item 82","opacity":0.5,"visibilit'
    'y":false}],["listen","w183",{"Selection":true}],["create","w184","rwt.widgets.Composite",{'
    '"parent":"w95","style":["NONE"],"bounds":[4,6,80,25],"tabIndex":-1,"enabled":true}],["set"'
    ',"w185",{"text":"Item 85","opacity":0.5,"visibility":false}],["listen","w186",{"Selection"'
    ':true}],["create","w187","rwt.widgets.Text",{"parent":"w98","style":["PUSH"],"bounds":[7,6'
    ',80,25],"tabIndex":-1,"enabled":true}],["set","w188",{"text":"Item 88","opacity":0.5,"visi'
    'bility":false}],["listen","w189",{"Selection":true}],["create","w190","rwt.widgets.Label",'
    '{"parent":"w101","style":["NONE"],"bounds":[10,6,80,25],"tabIndex":-1,"enabled":true}],["s'
    'et","w191",{"text":"Item 91","opacity":0.5,"visibility":false}],["listen","w192",{"Selecti'
    'on":true}],["create","w193","rwt.widgets.Button",{"parent":"w97","style":["PUSH"],"bounds"'
    ':[13,6,80,25],"tabIndex":-1,"enabled":true}],["set","w194",{"text":"Item 94","opacity":0.5'
    ',"visibility":false}],["listen","w195",{"Selection":true}],["create","w196","rwt.widgets.C'
    'omposite",{"parent":"w100","style":["NONE"],"bounds":[16,6,80,25],"tabIndex":-1,"enabled":'
    'true}],["set","w197",{"text":"Item 97","opacity":0.5,"visibility":false}],["listen","w198"'
    ',{"Selection":true}],["create","w199","rwt.widgets.Text",{"parent":"w96","style":["PUSH"],'
    '"bounds":[19,6,80,25],"tabIndex":-1,"enabled":true}],["set","w200",{"text":"Item 100","opa'
    'city":0.5,"visibility":false}],["listen","w201",{"Selection":true}],["create","w202","rwt.'
    'widgets.Label",{"parent":"w99","style":["NONE"],"bounds":[22,6,80,25],"tabIndex":-1,"enabl'
    'ed":true}],["set","w203",{"text":"Item 103","opacity":0.5,"visibility":false}],["listen","'
    'w204",{"Selection":true}],["create","w205","rwt.widgets.Button",{"parent":"w95","style":["'
    'PUSH"],"bounds":[25,6,80,25],"tabIndex":-1,"enabled":true}],["set","w206",{"text":"Item 10'
    '6","opacity":0.5,"visibility":false}],["listen","w207",{"Selection":true}],["create","w208'
    '","rwt.widgets.Composite",{"parent":"w98","style":["NONE"],"bounds":[28,6,80,25],"tabIndex'
    '":-1,"enabled":true}],["set","w209",{"text":"Item 109","opacity":0.5,"visibility":false}],'
    '["listen","w210",{"Selection":true}],["create","w211","rwt.widgets.Text",{"parent":"w101",'
    '"style":["PUSH"],"bounds":[31,6,80,25],"tabIndex":-1,"enabled":true}],["set","w212",{"text'
    '":"Item 112","opacity":0.5,"visibility":false}],["listen","w213",{"Selection":true}],["cre'
    'ate","w214","rwt.widgets.Label",{"parent":"w97","style":["NONE"],"bounds":[34,6,80,25],"ta'
    'bIndex":-1,"enabled":true}],["set","w215",{"text":"Item 115","opacity":0.5,"visibility":fa'
    'lse}],["listen","w216",{"Selection":true}],["create","w217","rwt.widgets.Button",{"parent"'
    ':"w100","style":["PUSH"],"bounds":[37,6,80,25],"tabIndex":-1,"enabled":true}],["set","w218'
    '",{"text":"Item 118","opacity":0.5,"visibility":false}],["listen","w219",{"Selection":true'
    '}],["create","w220","rwt.widgets.Composite",{"parent":"w96","style":["NONE"],"bounds":[0,6'
    ',80,25],"tabIndex":-1,"enabled":true}],["set","w221",{"text":"Item 121","opacity":0.5,"vis'
    'ibility":false}],["listen","w222",{"Selection":true}],["create","w223","rwt.widgets.Text",'
    '{"parent":"w99","style":["PUSH"],"bounds":[3,6,80,25],"tabIndex":-1,"enabled":true}],["set'
    '","w224",{"text":"Item 124","opacity":0.5,"visibility":false}],["listen","w225",{"Selectio'
    'n":true}],["create","w226","rwt.widgets.Label",{"parent":"w95","style":["NONE"],"bounds":['
    '6,6,80,25],"tabIndex":-1,"enabled":true}],["set","w227",{"text":"Item 127","opacity":0.5,"'
    'visibility":false}],["listen","w228",{"Selection":true}],["create","w229","rwt.widgets.But'
    'ton",{"parent":"w98","style":["PUSH"],"bounds":[9,6,80,25],"tabIndex":-1,"enabled":true}],'
    '["set","w230",{"text":"Item 130","opacity":0.5,"visibility":false}],["listen","w231",{"Sel'
    'ection":true}],["create","w232","rwt.widgets.Composite",{"parent":"w101","style":["NONE"],'
    '"bounds":[12,6,80,25],"tabIndex":-1,"enabled":true}],["set","w233",{"text":"Item 133","opa'
    'city":0.5,"visibility":false}],["listen","w234",{"Selection":true}],["create","w235","rwt.'
    'widgets.Text",{"parent":"w97","style":["PUSH"],"bounds":[15,6,80,25],"tabIndex":-1,"enable'
    'd":true}],["set","w236",{"text":"Item 136","opacity":0.5,"visibility":false}],["listen","w'
    '237",{"Selection":true}],["create","w238","rwt.widgets.Label",{"parent":"w100","style":["N'
    'ONE"],"bounds":[18,6,80,25],"tabIndex":-1,"enabled":true}],["set","w239",{"text":"Item 139'
    '","opacity":0.5,"visibility":false}],["listen","w240",{"Selection":true}],["create","w241"'
    ',"rwt.widgets.Button",{"parent":"w96","style":["PUSH"],"bounds":[21,6,80,25],"tabIndex":-1'
    ',"enabled":true}],["set","w242",{"text":"Item 142","opacity":0.5,"visibility":false}],["li'
    'sten","w243",{"Selection":true}],["create","w244","rwt.widgets.Composite",{"parent":"w99",'
    '"style":["NONE"],"bounds":[24,6,80,25],"tabIndex":-1,"enabled":true}],["set","w1",{"focusC'
    'ontrol":"w99"}],["call","rwt.client.BrowserNavigation","addToHistory",{"entries":[["tweet"'
    ',"Tweet"]]}],["set","w99",{"selection":[-25.5,12,3]}],["call","w2","scrollBy",{"x":0,"y":-'
    '1.2e1}],["set","w3",{"visibility":true,"data":null}],["destroy","w60"]]}'
)


class JsonValue:
    def is_object(self):
        return False

    def is_array(self):
        return False

    def is_number(self):
        return False

    def is_string(self):
        return False

    def is_boolean(self):
        return False

    def is_true(self):
        return False

    def is_false(self):
        return False

    def is_null(self):
        return False

    def as_object(self):
        raise RuntimeError("Not an object")

    def as_array(self):
        raise RuntimeError("Not an array")


class JsonArray(JsonValue):
    def __init__(self):
        self.values = Vector()

    def add(self, value):
        if value is None:
            raise RuntimeError("value is null")
        self.values.append(value)
        return self

    def size(self):
        return self.values.size()

    def get(self, index):
        return self.values.at(index)

    def is_array(self):
        return True

    def as_array(self):
        return self


class JsonLiteral(JsonValue):
    def __init__(self, value):
        self.value = value
        self.is_null_ = value == "null"
        self.is_true_ = value == "true"
        self.is_false_ = value == "false"

    def is_null(self):
        return self.is_null_

    def is_true(self):
        return self.is_true_

    def is_false(self):
        return self.is_false_

    def is_boolean(self):
        return self.is_true_ or self.is_false_


JSON_NULL = JsonLiteral("null")
JSON_TRUE = JsonLiteral("true")
JSON_FALSE = JsonLiteral("false")


class JsonNumber(JsonValue):
    def __init__(self, string):
        if string is None:
            raise RuntimeError("string is null")
        self.string = string

    def is_number(self):
        return True


class JsonString(JsonValue):
    def __init__(self, string):
        self.string = string

    def is_string(self):
        return True


class HashIndexTable:
    """Remembers where a name was added, by a deliberately simple hash (the
    name's length), in 32 slots of a byte each."""

    def __init__(self):
        self.hash_table = [0] * 32

    def add(self, name, index):
        slot = self.hash_slot_for(name)
        if index < 255:
            self.hash_table[slot] = (index + 1) % 256
        else:
            self.hash_table[slot] = 0

    def get(self, name):
        slot = self.hash_slot_for(name)
        return (self.hash_table[slot] % 256) - 1

    def string_hash(self, s):
        return len(s) * 1402589

    def hash_slot_for(self, element):
        return self.string_hash(element) % 32


class JsonObject(JsonValue):
    def __init__(self):
        self.names = Vector()
        self.values = Vector()
        self.table = HashIndexTable()

    def add(self, name, value):
        if name is None:
            raise RuntimeError("name is null")
        if value is None:
            raise RuntimeError("value is null")
        self.table.add(name, self.names.size())
        self.names.append(name)
        self.values.append(value)
        return self

    def get(self, name):
        if name is None:
            raise RuntimeError("name is null")
        index = self.index_of(name)
        if index == -1:
            return None
        return self.values.at(index)

    def size(self):
        return self.names.size()

    def is_empty(self):
        return self.names.is_empty()

    def is_object(self):
        return True

    def as_object(self):
        return self

    def index_of(self, name):
        index = self.table.get(name)
        if index != -1 and name == self.names.at(index):
            return index
        raise RuntimeError("NotImplemented")


class JsonPureStringParser:
    def __init__(self, string):
        self.input = string
        self.input_length = len(string)
        self.index = -1
        self.line = 1
        self.capture_start = -1
        self.column = 0
        self.current = None
        self.capture_buffer = ""

    def parse(self):
        self.read()
        self.skip_white_space()
        result = self.read_value()
        self.skip_white_space()
        if not self.is_end_of_text():
            raise RuntimeError(self.error("Unexpected character"))
        return result

    def read_value(self):
        c = self.current
        if c == "n":
            return self.read_null()
        if c == "t":
            return self.read_true()
        if c == "f":
            return self.read_false()
        if c == '"':
            return self.read_string()
        if c == "[":
            return self.read_array()
        if c == "{":
            return self.read_object()
        if (c == "-" or c == "0" or c == "1" or c == "2" or c == "3" or c == "4" or c == "5" or
                c == "6" or c == "7" or c == "8" or c == "9"):
            return self.read_number()
        raise RuntimeError(self.expected("value"))

    def read_array(self):
        self.read()
        array = JsonArray()
        self.skip_white_space()
        if self.read_char("]"):
            return array
        more = True
        while more:
            self.skip_white_space()
            array.add(self.read_value())
            self.skip_white_space()
            more = self.read_char(",")
        if not self.read_char("]"):
            raise RuntimeError(self.expected("',' or ']'"))
        return array

    def read_object(self):
        self.read()
        obj = JsonObject()
        self.skip_white_space()
        if self.read_char("}"):
            return obj
        more = True
        while more:
            self.skip_white_space()
            name = self.read_name()
            self.skip_white_space()
            if not self.read_char(":"):
                raise RuntimeError(self.expected("':'"))
            self.skip_white_space()
            obj.add(name, self.read_value())
            self.skip_white_space()
            more = self.read_char(",")
        if not self.read_char("}"):
            raise RuntimeError(self.expected("',' or '}'"))
        return obj

    def read_name(self):
        if self.current != '"':
            raise RuntimeError(self.expected("name"))
        return self.read_string_internal()

    def read_null(self):
        self.read()
        self.read_required_char("u")
        self.read_required_char("l")
        self.read_required_char("l")
        return JSON_NULL

    def read_true(self):
        self.read()
        self.read_required_char("r")
        self.read_required_char("u")
        self.read_required_char("e")
        return JSON_TRUE

    def read_false(self):
        self.read()
        self.read_required_char("a")
        self.read_required_char("l")
        self.read_required_char("s")
        self.read_required_char("e")
        return JSON_FALSE

    def read_required_char(self, ch):
        if not self.read_char(ch):
            raise RuntimeError(self.expected("'" + ch + "'"))

    def read_string(self):
        return JsonString(self.read_string_internal())

    def read_string_internal(self):
        self.read()
        self.start_capture()
        while self.current != '"':
            if self.current == "\\":
                self.pause_capture()
                self.read_escape()
                self.start_capture()
            else:
                self.read()
        string = self.end_capture()
        self.read()
        return string

    def read_escape(self):
        self.read()
        c = self.current
        escapes = {'"': '"', "/": "/", "\\": "\\", "b": "\b", "f": "\f", "n": "\n", "r": "\r",
                   "t": "\t"}
        if c not in escapes:
            raise RuntimeError(self.expected("valid escape sequence"))
        self.capture_buffer += escapes[c]
        self.read()

    def read_number(self):
        self.start_capture()
        self.read_char("-")
        first_digit = self.current
        if not self.read_digit():
            raise RuntimeError(self.expected("digit"))
        if first_digit != "0":
            while self.read_digit():
                pass
        self.read_fraction()
        self.read_exponent()
        return JsonNumber(self.end_capture())

    def read_fraction(self):
        if not self.read_char("."):
            return False
        if not self.read_digit():
            raise RuntimeError(self.expected("digit"))
        while self.read_digit():
            pass
        return True

    def read_exponent(self):
        if not self.read_char("e") and not self.read_char("E"):
            return False
        if not self.read_char("+"):
            self.read_char("-")
        if not self.read_digit():
            raise RuntimeError(self.expected("digit"))
        while self.read_digit():
            pass
        return True

    def read_char(self, ch):
        if self.current != ch:
            return False
        self.read()
        return True

    def read_digit(self):
        if not self.is_digit():
            return False
        self.read()
        return True

    def skip_white_space(self):
        while self.is_white_space():
            self.read()

    def read(self):
        if self.current == "\n":
            self.line += 1
            self.column = 0
        self.index += 1
        if self.index < self.input_length:
            self.current = self.input[self.index]
        else:
            self.current = None

    def start_capture(self):
        self.capture_start = self.index

    def pause_capture(self):
        end = self.index if self.current is None else self.index - 1
        self.capture_buffer += self.input[self.capture_start:end + 1]
        self.capture_start = -1

    def end_capture(self):
        end = self.index if self.current is None else self.index - 1
        if self.capture_buffer == "":
            captured = self.input[self.capture_start:end + 1]
        else:
            self.capture_buffer += self.input[self.capture_start:end + 1]
            captured = self.capture_buffer
            self.capture_buffer = ""
        self.capture_start = -1
        return captured

    def is_white_space(self):
        c = self.current
        return c == " " or c == "\t" or c == "\n" or c == "\r"

    def is_digit(self):
        c = self.current
        return (c == "0" or c == "1" or c == "2" or c == "3" or c == "4" or c == "5" or
                c == "6" or c == "7" or c == "8" or c == "9")

    def is_end_of_text(self):
        return self.current is None

    def expected(self, expected):
        if self.is_end_of_text():
            return self.error("Unexpected end of input")
        return self.error("Expected " + expected)

    def error(self, message):
        return f"{message} at {self.line}:{self.column}"


class Json:
    def benchmark(self):
        return JsonPureStringParser(RAP_BENCHMARK_MINIFIED).parse()

    def verify_result(self, result):
        if not result.is_object():
            return False
        if not result.as_object().get("head").is_object():
            return False
        if not result.as_object().get("operations").is_array():
            return False
        return result.as_object().get("operations").as_array().size() == 156

    def inner_benchmark_loop(self, inner):
        for _ in range(inner):
            if not self.verify_result(self.benchmark()):
                return False
        return True


if not Json().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 250):
    print("Json: incorrect result")
    sys.exit(1)
print("Json: ok")
