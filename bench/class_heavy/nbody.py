"""Gravitating bodies: a star with planets and a ring of small moons on
circular starting orbits, moved with a leapfrog (kick, drift, kick) step
and a softened pairwise force. It prints the system's energy and momentum
before and after, and where the first bodies ended.

Every pair and every step goes through small methods (`a.pull_from(b)`,
`body.kick(dt)`, `v.add_scaled(w, s)`, `d.norm_squared()`): 3.5 million
calls of its own methods and functions in about 0.5 s plain, some 6.5
million a second (counted once with a profile hook, `bench_class_heavy.py
--count`)."""

import math
import os

if os.environ.get("CLASS_HEAVY_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["CLASS_HEAVY_POLICY"])

G = 1.0
SOFTENING = 1e-3


class Vec3:
    __slots__ = ("x", "y", "z")

    def __init__(self, x=0.0, y=0.0, z=0.0):
        self.x = x
        self.y = y
        self.z = z

    def minus(self, other):
        return Vec3(self.x - other.x, self.y - other.y, self.z - other.z)

    def add_scaled(self, other, factor):
        """In place: self += other * factor."""
        self.x += other.x * factor
        self.y += other.y * factor
        self.z += other.z * factor

    def scaled(self, factor):
        return Vec3(self.x * factor, self.y * factor, self.z * factor)

    def dot(self, other):
        return self.x * other.x + self.y * other.y + self.z * other.z

    def norm_squared(self):
        return self.dot(self)

    def clear(self):
        self.x = self.y = self.z = 0.0


class Body:
    def __init__(self, name, mass, position, velocity):
        self.name = name
        self.mass = mass
        self.position = position
        self.velocity = velocity
        self.acceleration = Vec3()

    def pull_from(self, other):
        """Adds the pull between the two bodies to both accelerations."""
        offset = other.position.minus(self.position)
        distance_sq = offset.norm_squared() + SOFTENING
        strength = G / (distance_sq * math.sqrt(distance_sq))
        self.acceleration.add_scaled(offset, strength * other.mass)
        other.acceleration.add_scaled(offset, -strength * self.mass)

    def kick(self, dt):
        self.velocity.add_scaled(self.acceleration, dt)

    def drift(self, dt):
        self.position.add_scaled(self.velocity, dt)

    def kinetic_energy(self):
        return 0.5 * self.mass * self.velocity.norm_squared()

    def momentum(self):
        return self.velocity.scaled(self.mass)


class System:
    def __init__(self, bodies):
        self.bodies = bodies
        self.steps = 0
        self.accelerate()

    def accelerate(self):
        bodies = self.bodies
        for body in bodies:
            body.acceleration.clear()
        for i, body in enumerate(bodies):
            for other in bodies[i + 1:]:
                body.pull_from(other)

    def step(self, dt):
        half = dt / 2
        for body in self.bodies:
            body.kick(half)
            body.drift(dt)
        self.accelerate()
        for body in self.bodies:
            body.kick(half)
        self.steps += 1

    def energy(self):
        kinetic = sum(body.kinetic_energy() for body in self.bodies)
        potential = 0.0
        for i, body in enumerate(self.bodies):
            for other in self.bodies[i + 1:]:
                distance = math.sqrt(other.position.minus(body.position).norm_squared() + SOFTENING)
                potential -= G * body.mass * other.mass / distance
        return kinetic + potential

    def momentum(self):
        total = Vec3()
        for body in self.bodies:
            total.add_scaled(body.momentum(), 1.0)
        return total


def orbiting(name, mass, radius, angle, centre_mass):
    speed = math.sqrt(G * centre_mass / radius)
    position = Vec3(radius * math.cos(angle), radius * math.sin(angle), 0.01 * radius)
    velocity = Vec3(-speed * math.sin(angle), speed * math.cos(angle), 0.0)
    return Body(name, mass, position, velocity)


def build():
    star = 1000.0
    bodies = [Body("star", star, Vec3(), Vec3())]
    for i, (radius, mass) in enumerate([(4.0, 1.0), (7.0, 3.0), (11.0, 0.5), (16.0, 6.0)]):
        bodies.append(orbiting(f"planet{i}", mass, radius, 1.3 * i, star))
    for i in range(14):
        bodies.append(orbiting(f"moon{i}", 0.01, 20.0 + 0.3 * i, 2 * math.pi * i / 14, star))
    return System(bodies)


def main():
    system = build()
    before = system.energy()
    for _ in range(2600):
        system.step(0.002)
    after = system.energy()
    momentum = system.momentum()
    print(f"steps={system.steps} energy before={before:.10f} after={after:.10f}")
    print(f"momentum=({momentum.x:.10f}, {momentum.y:.10f}, {momentum.z:.10f})")
    for body in system.bodies[:5]:
        p = body.position
        print(f"{body.name}: ({p.x:.8f}, {p.y:.8f}, {p.z:.8f})")


if __name__ == "__main__":
    main()
