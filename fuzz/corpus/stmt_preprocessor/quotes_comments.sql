SELECT '12:30', "x:y" /* :c */ FROM T // :d
WHERE x = :[People]Name AND y = :People.City AND z = a\:b