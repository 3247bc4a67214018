// placeholder until this file lands
