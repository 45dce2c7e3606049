"""A ray tracer: spheres on a checkered floor, two point lights with hard
shadows, Phong highlights and mirror reflections two bounces deep, seen
through a pin-hole camera. It renders a small image and prints a digest of
its pixels, quantised to 8 bits per channel, and the number of rays cast.

All arithmetic goes through a small vector class (`a.sub(b)`, `v.dot(w)`,
`v.scale(s)`, `v.unit()`) and each ray asks every shape for its hit: 2.7
million calls of its own methods and functions in about 0.5 s plain, some
5.5 million a second (counted once with a profile hook,
`bench_class_heavy.py --count`)."""

import math
import os

if os.environ.get("CLASS_HEAVY_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["CLASS_HEAVY_POLICY"])

EPSILON = 1e-6
MAX_DEPTH = 2


class Vec:
    __slots__ = ("x", "y", "z")

    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def add(self, other):
        return Vec(self.x + other.x, self.y + other.y, self.z + other.z)

    def sub(self, other):
        return Vec(self.x - other.x, self.y - other.y, self.z - other.z)

    def scale(self, factor):
        return Vec(self.x * factor, self.y * factor, self.z * factor)

    def mul(self, other):
        return Vec(self.x * other.x, self.y * other.y, self.z * other.z)

    def dot(self, other):
        return self.x * other.x + self.y * other.y + self.z * other.z

    def cross(self, other):
        return Vec(self.y * other.z - self.z * other.y,
                   self.z * other.x - self.x * other.z,
                   self.x * other.y - self.y * other.x)

    def length_squared(self):
        return self.dot(self)

    def length(self):
        return math.sqrt(self.length_squared())

    def unit(self):
        return self.scale(1.0 / self.length())

    def reflect(self, normal):
        return self.sub(normal.scale(2.0 * self.dot(normal)))


BLACK = Vec(0.0, 0.0, 0.0)


class Ray:
    __slots__ = ("origin", "direction")

    def __init__(self, origin, direction):
        self.origin = origin
        self.direction = direction

    def at(self, t):
        return self.origin.add(self.direction.scale(t))


class Material:
    def __init__(self, colour, diffuse=0.8, specular=0.3, shininess=30, mirror=0.0):
        self.colour = colour
        self.diffuse = diffuse
        self.specular = specular
        self.shininess = shininess
        self.mirror = mirror

    def colour_at(self, point):
        return self.colour

    def reflects(self):
        return self.mirror > 0


class Checker(Material):
    def __init__(self, light, dark, size, **kwargs):
        super().__init__(light, **kwargs)
        self.dark = dark
        self.size = size

    def colour_at(self, point):
        square = math.floor(point.x / self.size) + math.floor(point.z / self.size)
        return self.colour if square % 2 == 0 else self.dark


class Sphere:
    def __init__(self, centre, radius, material):
        self.centre = centre
        self.radius = radius
        self.material = material

    def intersect(self, ray):
        to_origin = ray.origin.sub(self.centre)
        b = to_origin.dot(ray.direction)
        c = to_origin.length_squared() - self.radius * self.radius
        disc = b * b - c
        if disc < 0:
            return None
        root = math.sqrt(disc)
        t = -b - root
        if t > EPSILON:
            return t
        t = -b + root
        return t if t > EPSILON else None

    def normal_at(self, point):
        return point.sub(self.centre).unit()


class Plane:
    def __init__(self, point, normal, material):
        self.point = point
        self.normal = normal.unit()
        self.material = material

    def intersect(self, ray):
        facing = ray.direction.dot(self.normal)
        if abs(facing) < EPSILON:
            return None
        t = self.point.sub(ray.origin).dot(self.normal) / facing
        return t if t > EPSILON else None

    def normal_at(self, point):
        return self.normal


class Light:
    def __init__(self, position, colour):
        self.position = position
        self.colour = colour

    def offset_from(self, point):
        return self.position.sub(point)

    def direction_from(self, point):
        return self.offset_from(point).unit()


class Scene:
    def __init__(self, shapes, lights, ambient, sky):
        self.shapes = shapes
        self.lights = lights
        self.ambient = ambient
        self.sky = sky
        self.rays = 0

    def nearest(self, ray):
        self.rays += 1
        best, best_t = None, math.inf
        for shape in self.shapes:
            t = shape.intersect(ray)
            if t is not None and t < best_t:
                best, best_t = shape, t
        return best, best_t

    def shadowed(self, point, light):
        to_light = light.offset_from(point)
        distance = to_light.length()
        _, t = self.nearest(Ray(point, to_light.scale(1.0 / distance)))
        return t < distance

    def shade(self, shape, point, ray, depth):
        normal = shape.normal_at(point)
        material = shape.material
        base = material.colour_at(point)
        colour = base.scale(self.ambient)
        lifted = point.add(normal.scale(1e-4))
        for light in self.lights:
            if self.shadowed(lifted, light):
                continue
            to_light = light.direction_from(point)
            lambert = normal.dot(to_light)
            if lambert > 0:
                colour = colour.add(base.mul(light.colour).scale(lambert * material.diffuse))
            halfway = to_light.sub(ray.direction).unit()
            gloss = normal.dot(halfway)
            if gloss > 0:
                colour = colour.add(light.colour.scale(material.specular * gloss ** material.shininess))
        if material.reflects() and depth < MAX_DEPTH:
            bounce = Ray(lifted, ray.direction.reflect(normal))
            colour = colour.scale(1 - material.mirror).add(self.trace(bounce, depth + 1).scale(material.mirror))
        return colour

    def trace(self, ray, depth=0):
        shape, t = self.nearest(ray)
        if shape is None:
            return self.sky
        return self.shade(shape, ray.at(t), ray, depth)


class Camera:
    def __init__(self, eye, target, up, fov, width, height):
        self.eye = eye
        self.width = width
        self.height = height
        forward = target.sub(eye).unit()
        right = forward.cross(up).unit()
        self.up = right.cross(forward)
        half = math.tan(math.radians(fov) / 2)
        self.forward = forward
        self.right = right.scale(half)
        self.up = self.up.scale(half * height / width)

    def ray_for(self, px, py):
        u = (2 * (px + 0.5) / self.width) - 1
        v = 1 - (2 * (py + 0.5) / self.height)
        direction = self.forward.add(self.right.scale(u)).add(self.up.scale(v))
        return Ray(self.eye, direction.unit())


def channel(value):
    return min(255, int(value * 255))


class Image:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = []

    def put(self, colour):
        self.pixels.append((channel(colour.x), channel(colour.y), channel(colour.z)))

    def digest(self):
        total = 0
        for red, green, blue in self.pixels:
            total = (total * 131 + red * 65536 + green * 256 + blue) % 2147483647
        return total


def build_scene():
    shapes = [
        Plane(Vec(0, 0, 0), Vec(0, 1, 0),
              Checker(Vec(0.9, 0.9, 0.9), Vec(0.1, 0.1, 0.1), 1.0, mirror=0.2)),
        Sphere(Vec(0, 1, 3), 1.0, Material(Vec(0.9, 0.2, 0.2), mirror=0.3)),
        Sphere(Vec(-2.2, 0.7, 4), 0.7, Material(Vec(0.2, 0.8, 0.3), specular=0.6, shininess=60)),
        Sphere(Vec(2.0, 0.5, 2.2), 0.5, Material(Vec(0.3, 0.3, 0.9), mirror=0.5)),
        Sphere(Vec(0.8, 2.4, 5.5), 0.9, Material(Vec(0.9, 0.8, 0.2))),
    ]
    lights = [Light(Vec(-4, 6, -2), Vec(0.8, 0.8, 0.8)), Light(Vec(5, 4, 0), Vec(0.4, 0.4, 0.5))]
    return Scene(shapes, lights, ambient=0.1, sky=Vec(0.5, 0.7, 1.0))


def render(scene, camera):
    image = Image(camera.width, camera.height)
    for py in range(camera.height):
        for px in range(camera.width):
            image.put(scene.trace(camera.ray_for(px, py)))
    return image


def main():
    scene = build_scene()
    camera = Camera(Vec(0, 1.6, -3), Vec(0, 1, 3), Vec(0, 1, 0), 60, 128, 96)
    image = render(scene, camera)
    print(f"pixels={len(image.pixels)} rays={scene.rays} digest={image.digest()}")


if __name__ == "__main__":
    main()
