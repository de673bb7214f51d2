"""The tables of training requests that show how the module reads a request: the
constraint built from bounds and condition, the dead-zone count by interval, the flags,
awkward point names, and the oversampling step. test_clearmain.py checks what the module
does with each; test_request.py checks that viro's reading of each gives the same."""
from helpers import sample_request

POINTS = ["QZ7_40MAG20CT362", "QZ7_40MAG20AN002GT", "QZ7_40MAG20CE102", "QZ7_40MAG20CT312",
          "QZ7_40MAG20CT322", "QZ7_40MAG20CT332"]
AWKWARD_NAMES = ["A&B=1", "x#y", "50% load", "Temp ü 温度", "q?r+s"]


def request_with(**train_data):
    request = sample_request()
    request["Train_Data"].update(train_data)
    return request


# (limit, uplow, condition, constraint) of a request of the points P and Q
CONSTRAINTS = [
    ("1,0", "0,100;null,null", "C", "[P]>0 and [P]<100  and (C)"),
    ("1,1", "0,100;5,6", "C", "[P]>0 and [P]<100 and [Q]>5 and [Q]<6  and (C)"),
    ("1,0", "null,100;null,null", "C", "1==1 and (C)"),
    ("1,0", "-5,10", "C", "[P]>-5 and [P]<10  and (C)"),
    ("1,0", "5,10,15", "C", "[P]>5 and [P]<10  and (C)"),
    ("0,1", "garbage;1,2", "C", "[Q]>1 and [Q]<2  and (C)"),
    ("1,0", "1.5,2", "C", "1==1 and (C)"),
    ("0,0", "", "[A]=1", "1==1 and ([A]==1)"),
    ("0,0", "", "[A]>=1 and [B]<=2", "1==1 and ([A]>=1 and [B]<=2)"),
    ("0,0", "", "[A]==1 or [B]!=2", "1==1 and ([A]==1 or [B]!=2)"),
    ("0,0", "", "[A]>1\nand [B]<2", "1==1 and ([A]>1 and [B]<2)"),
]


def constraint_request(limit, uplow, condition):
    request = request_with(points="P,Q", dead="0,0", limit=limit, uplow=uplow)
    request["conditon"] = condition
    return request


# (interval, the DCount the service is asked for)
DEAD_ZONE_COUNTS = [
    (10000, "60"), (100000, "6"), (300000, "5"), (20000, "4"), (0, "4"), (-300000, "4"),
    (100000.0, "6"), ("300000", "4"), (300000.5, "4"),
]

# (dead, the ClearDeadZone of each point)
FLAGS = [
    ("1,0,true,, 1,1", ["true", "false", "false", "false", "false", "true"]),
]


def awkward_names_request():
    request = request_with(points=",".join(AWKWARD_NAMES), dead="1,0,1,0,1",
                           limit="0,0,0,0,0")
    request["conditon"] = "[x#y]>1 & [A&B=1]<2"
    return request


def empty_points_request():
    return request_with(points="", dead="1", limit="0", uplow="")


def entry(point, number=2, high=100, low=0, checked=True, **extra):
    return dict({"LAY_CHECKED": checked, "pointId": point, "number": number, "max": high,
                 "min": low}, **extra)


# (smote, smote_config ("absent": no such member), whether smote is called, its lists)
OVERSAMPLING_STEPS = [
    ("absent", [entry(POINTS[2])], False, None),
    (False, [entry(POINTS[2])], False, None),
    (0, [entry(POINTS[2])], False, None),
    (None, [entry(POINTS[2])], False, None),
    (True, "absent", False, None),
    (True, [], False, None),
    (True, [entry(POINTS[2], checked=False)], False, None),
    ("false", [entry(POINTS[2])], True, ([2], [2], [100.0], [0.0])),
    (True, [entry(POINTS[2], number=3.7), entry(POINTS[0], number="3", high="5.5", low=-1)],
     True, ([2, 0], [3, 3], [100.0, 5.5], [0.0, -1.0])),
    (True, [entry(POINTS[2]), {"LAY_CHECKED": True, "pointId": POINTS[0], "number": 1, "max": 2}],
     False, None),
    (True, [{"pointId": POINTS[0]}], False, None),
    (True, [{"LAY_CHECKED": 0}, entry(POINTS[5], number=1)], True, ([5], [1], [100.0], [0.0])),
]

# (smote_config, the start of the error's last line) of a request with smote true whose
# oversampling the module cannot read
OVERSAMPLING_FAULTS = [
    ([entry("nowhere")], "ValueError: 'nowhere' is not in list"),
    ([entry(POINTS[0], number="3.5")],
     "ValueError: invalid literal for int() with base 10: '3.5'"),
    ([entry(POINTS[0], high="high")], "ValueError: could not convert string to float: 'high'"),
    ([entry(POINTS[0], number=None)], "TypeError"),
    (5, "TypeError: 'int' object is not iterable"),
]


def oversampling_request(smote_member, config):
    request = sample_request()
    if smote_member != "absent":
        request["smote"] = smote_member
    if config != "absent":
        request["smote_config"] = config
    return request
