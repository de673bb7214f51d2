"""Stand-in for the host application's oversampling module: returns the samples
unchanged."""


def smote(data, smote_index, smote_num, max_value, min_value):
    return data, None
